/*
 * Moves through a folder tree by open descriptors, one level at a time, without following links.
 * Down adds the device and inode of each folder it enters to trail_, and Up checks against them.
 * Up at the root returns false with err 0.
 */
#include "dir_cursor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace zarvek::tools {
namespace {

constexpr int kOpenFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

DirCursor::DirCursor(int rootFd) : rootFd_(rootFd) {
  struct stat st {};
  fstat(rootFd, &st);
  trail_.emplace_back(st.st_dev, st.st_ino);
}

bool DirCursor::Down(const std::string& name, int& err) {
  UniqueFd next(openat(fd(), name.c_str(), kOpenFlags));
  struct stat st;
  if (!next.valid() || fstat(next.get(), &st) != 0) {
    // O_NOFOLLOW on the last name gives ELOOP for a link.
    err = errno == ELOOP ? ENOTDIR : errno;
    return false;
  }
  trail_.emplace_back(st.st_dev, st.st_ino);
  current_ = std::move(next);
  return true;
}

bool DirCursor::Up(int& err) {
  err = 0;
  if (depth() == 0) return false;
  UniqueFd parent(openat(fd(), "..", kOpenFlags));
  struct stat st;
  if (!parent.valid() || fstat(parent.get(), &st) != 0) {
    err = errno;
    return false;
  }
  // If the current folder was moved after Down, ".." leads to a different parent, and the walk
  // must not go on there.
  if (Identity(st.st_dev, st.st_ino) != trail_[trail_.size() - 2]) {
    err = ESTALE;
    return false;
  }
  trail_.pop_back();
  if (depth() == 0) {
    current_.Reset();
  } else {
    current_ = std::move(parent);
  }
  return true;
}

}  // namespace zarvek::tools
