#pragma once

#include <string>

namespace zarvek::tools {

enum class Resolution {
  kInside,     // every step stays at or below the root
  kOutside,    // a step climbs above the root, or a link is absolute
  kUnchecked,  // a step could not be examined: counts as a refusal
};

// Resolves `relative` (a path below the folder `rootFd`) the way the kernel
// would, following every symbolic link found on disk, and tells whether any
// step leaves the root. The walk goes by descriptors (DirCursor), so the
// length of the path never matters. Missing components are taken lexically.
// More than 40 links, a link that cannot be read, or a folder that cannot
// be entered give kUnchecked with `why` set.
Resolution ResolveBelow(int rootFd, const std::string& relative, std::string& why);

}  // namespace zarvek::tools
