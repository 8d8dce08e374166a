/*
 * Resolves a path one component at a time from a queue, so a symbolic link is followed by putting
 * the parts of its target in front of what is left. The cursor holds the real position among
 * existing folders, while a counter stands for the components below it that are missing or are not
 * folders. The walk ends at the first step that leaves the root or cannot be examined.
 */
#include "link_resolution.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "dir_cursor.h"
#include "path_checks.h"
#include "tool_cli.h"

namespace zarvek::tools {
namespace {

constexpr int kMaxLinkHops = 40;

void PushFront(std::deque<std::string>& pending, const std::string& text) {
  const std::vector<std::string> parts = SplitSlashes(text);
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

bool ReadLinkAt(int dirFd, const std::string& name, std::string& target) {
  char buffer[4096];
  const ssize_t n = readlinkat(dirFd, name.c_str(), buffer, sizeof buffer);
  if (n < 0) return false;
  // readlinkat cuts a long target without an error, so a completely filled buffer counts as too
  // long; 4095 bytes still pass.
  if (static_cast<size_t>(n) == sizeof buffer) {
    errno = ENAMETOOLONG;
    return false;
  }
  target.assign(buffer, static_cast<size_t>(n));
  return true;
}

Resolution Unchecked(std::string& why, const std::string& what, int err) {
  why = what + ": " + ErrnoText(err);
  return Resolution::kUnchecked;
}

}  // namespace

Resolution ResolveBelow(int rootFd, const std::string& relative, std::string& why) {
  DirCursor cursor(rootFd);
  std::deque<std::string> pending;
  PushFront(pending, relative);
  size_t lexical = 0;  // components below the last one that exists
  int hops = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.front());
    pending.pop_front();
    int err = 0;
    if (part == ".") continue;
    if (part == "..") {
      // In "a/x/../b" with x missing, x raises the count to 1 and ".." lowers it to 0, so b is
      // looked up in a again.
      if (lexical > 0) {
        --lexical;
      } else if (!cursor.Up(err)) {
        return err == 0 ? Resolution::kOutside : Unchecked(why, "cannot go up", err);
      }
      continue;
    }
    struct stat st;
    if (lexical > 0 || fstatat(cursor.fd(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (lexical == 0 && errno != ENOENT)
        return Unchecked(why, "cannot examine \"" + part + "\"", errno);
      ++lexical;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target;
      if (++hops > kMaxLinkHops) {
        why = "more than 40 symbolic links";
        return Resolution::kUnchecked;
      }
      if (!ReadLinkAt(cursor.fd(), part, target))
        return Unchecked(why, "cannot read the link \"" + part + "\"", errno);
      if (target.empty() || target.front() == '/') return Resolution::kOutside;
      // The cursor still stands in the link's own folder, which is where a relative target starts.
      PushFront(pending, target);
    } else if (S_ISDIR(st.st_mode)) {
      if (!cursor.Down(part, err)) return Unchecked(why, "cannot enter \"" + part + "\"", err);
    } else {
      ++lexical;  // a file: nothing exists below it
    }
  }
  return Resolution::kInside;
}

}  // namespace zarvek::tools
