#pragma once

#include <string>

namespace zarvek::installer {

// The file name a package downloaded from url is stored under: the last
// path segment, without the query and fragment that signed links carry.
// An empty, "." or ".." segment gives "package", never a folder's name.
std::string PackageFileNameForUrl(const std::string& url);

}  // namespace zarvek::installer
