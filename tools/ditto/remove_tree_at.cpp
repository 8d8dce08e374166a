/*
 * Removes a tree through descriptors, with a stack of levels in place of recursion, so neither
 * long paths nor deep nesting use up a limit. Enter opens a folder, deletes its files and notes
 * its subfolders; Leave returns through ".." and removes the folder just emptied. Between these
 * steps fd is the folder on top of levels, so the two must change together.
 */
#include "remove_tree_at.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "folder_names.h"
#include "tool_cli.h"
#include "unique_fd.h"

namespace zarvek::tools {
namespace {

// O_NOFOLLOW makes the open fail if a link has taken the folder's place since it was examined.
// Reading the names and fchmod need a real descriptor, not an O_PATH one.
constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One folder on the way down: its name in its parent, its identity, and the
// subfolders still to remove.
struct Level {
  std::string name;
  // Device and inode together identify the folder, whatever it is called by then.
  dev_t dev;
  ino_t ino;
  std::vector<std::string> folders;
};

// Removes every non-folder of the open folder `fd` and lists its
// subfolders in `level.folders`.
bool EmptyFiles(int fd, Level& level, int& err) {
  struct stat st;
  if (fstat(fd, &st) != 0) return err = errno, false;
  if ((st.st_mode & S_IRWXU) != S_IRWXU) fchmod(fd, st.st_mode | S_IRWXU);
  std::vector<std::string> names;
  if (!FolderNamesAt(fd, names, err)) return false;
  for (const std::string& name : names) {
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return err = errno, false;
    if (S_ISDIR(st.st_mode)) {
      level.folders.push_back(name);
    } else if (unlinkat(fd, name.c_str(), 0) != 0) {
      return err = errno, false;
    }
  }
  return true;
}

bool Enter(int parentFd, const std::string& name, UniqueFd& fd, std::vector<Level>& levels,
           int& err) {
  // parentFd may be the descriptor that fd owns, so the new one is kept apart and replaces it
  // last.
  UniqueFd next(openat(parentFd, name.c_str(), kOpenFlags));
  struct stat st;
  if (!next.valid() || fstat(next.get(), &st) != 0) return err = errno, false;
  levels.push_back({name, st.st_dev, st.st_ino, {}});
  if (!EmptyFiles(next.get(), levels.back(), err)) return false;
  fd = std::move(next);
  return true;
}

// Leaves the emptied folder on top of `levels` for its parent and removes it.
bool Leave(UniqueFd& fd, std::vector<Level>& levels, int& err) {
  UniqueFd parent(openat(fd.get(), "..", kOpenFlags));
  struct stat st;
  if (!parent.valid() || fstat(parent.get(), &st) != 0) return err = errno, false;
  // Needs at least two levels, which the caller checks.
  const Level& above = levels[levels.size() - 2];
  // If the folder was moved meanwhile, ".." is some other folder, where the same name could belong
  // to something else.
  if (st.st_dev != above.dev || st.st_ino != above.ino) return err = ESTALE, false;
  fd = std::move(parent);
  if (unlinkat(fd.get(), levels.back().name.c_str(), AT_REMOVEDIR) != 0) return err = errno, false;
  levels.pop_back();
  return true;
}

}  // namespace

bool RemoveTreeAt(int parentFd, const std::string& name, const std::string& shownPath,
                  std::string& error) {
  struct stat st;
  if (fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    error = PathError("cannot read", shownPath, errno);
    return false;
  }
  int err = 0;
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    error = PathError("cannot remove", shownPath, errno);
    return false;
  }
  UniqueFd fd;
  std::vector<Level> levels;
  bool ok = Enter(parentFd, name, fd, levels, err);
  // With subfolders a and b, b is entered and removed first, then a, until one level with no
  // folders is left.
  while (ok) {
    Level& top = levels.back();
    if (!top.folders.empty()) {
      // The name is taken out before Enter, whose push_back may move the levels and leave top
      // dangling.
      const std::string next = std::move(top.folders.back());
      top.folders.pop_back();
      ok = Enter(fd.get(), next, fd, levels, err);
    } else if (levels.size() > 1) {
      ok = Leave(fd, levels, err);
    } else {
      break;  // only the emptied folder itself is left
    }
  }
  fd.Reset();
  // The first folder has no level above it for Leave to return to, so it is removed through the
  // caller's descriptor.
  if (ok && unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) ok = false, err = errno;
  if (!ok) error = PathError("cannot remove", shownPath, err);
  return ok;
}

}  // namespace zarvek::tools
