#pragma once

#include <string>

namespace zarvek::tools {

// Moves everything inside `staging` into `dest` (same file system) and
// removes `staging`. An existing folder is merged with a staged folder of the
// same name; any other existing entry (a symbolic link included) is replaced,
// never written through. Folders take the staged folder's mode and times.
bool MergeStagingInto(const std::string& staging, const std::string& dest,
                      std::string& error);

}  // namespace zarvek::tools
