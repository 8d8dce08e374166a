#pragma once

#include <string>

namespace zarvek::tools {

// Removes the entry `name` of the folder `parentFd` and, for a folder,
// everything below it, however deep: the walk goes by descriptors (openat,
// unlinkat) and holds two of them at a time, so neither path length nor the
// descriptor limit stops it. Links are removed, never followed; folders
// without write or search permission for the owner are given it first. A
// missing entry is success. On failure returns false with `error` naming
// `shownPath` (the entry's path as the user knows it); whatever was removed
// stays removed.
bool RemoveTreeAt(int parentFd, const std::string& name, const std::string& shownPath,
                  std::string& error);

}  // namespace zarvek::tools
