#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "unique_fd.h"

namespace zarvek::tools {

// A position among the folders below a root folder, moved one name at a
// time through descriptors (openat with O_NOFOLLOW), so that no path is ever
// spelled out: its length does not matter and no link is followed. Holds one
// descriptor besides the root's, however deep it goes. Going up opens ".."
// and checks it is the folder that was entered from, so a folder moved
// meanwhile is noticed instead of followed. Not thread-safe.
class DirCursor {
 public:
  // `rootFd` is not owned and must stay open while the cursor is used.
  explicit DirCursor(int rootFd);

  // The current folder (the root's descriptor at the root). Opened with
  // O_PATH: good for *at() calls, not for reading the folder.
  int fd() const { return current_.valid() ? current_.get() : rootFd_; }
  size_t depth() const { return trail_.size() - 1; }

  // Enters `name`, which must be a real folder (not a link) in the current
  // one. On failure returns false with `err` set (ENOTDIR for a link or a
  // file) and stays where it was.
  bool Down(const std::string& name, int& err);
  // Goes to the parent folder. False at the root (err 0) or when the parent
  // cannot be opened or is not the folder entered from (err set).
  bool Up(int& err);

 private:
  using Identity = std::pair<dev_t, ino_t>;
  int rootFd_;
  UniqueFd current_;
  std::vector<Identity> trail_;  // the root first, the current folder last
};

}  // namespace zarvek::tools
