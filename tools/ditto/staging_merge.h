#pragma once

#include <string>

namespace zarvek::tools {

// Moves everything inside the folder `stagingFd` into the folder `destFd`
// (same file system), leaving the staging folder empty. An existing folder
// is merged with a staged folder of the same name; any other existing entry
// (a symbolic link included) is replaced, never written through. Folders
// take the staged folder's mode and times. Works by descriptors, so path
// length does not matter; `destPath` only names entries in messages. Stops
// at the first failure, leaving what was moved in place.
bool MergeStagingInto(int stagingFd, int destFd, const std::string& destPath,
                      std::string& error);

}  // namespace zarvek::tools
