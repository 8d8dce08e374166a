#pragma once

#include <string>

namespace zarvek::tools {

struct CopyOptions {
  bool extendedAttributes = true;  // copy "user." and other attributes
  bool quarantine = true;          // false: leave com.apple.quarantine out
};

// Copies `source` to `dest`. A folder's contents are merged into `dest`
// (created when missing); a file is copied to `dest`, or into it when `dest`
// is a folder. A symbolic link given as `source` is followed; links inside
// the tree are copied as links. Modes, modification and access times,
// extended attributes, hard links within the tree and, when run as root,
// owners are kept. An existing non-folder in the way is replaced, never
// written through. Stops at the first failure.
bool CopyTree(const std::string& source, const std::string& dest,
              const CopyOptions& options, std::string& error);

}  // namespace zarvek::tools
