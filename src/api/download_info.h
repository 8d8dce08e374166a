#pragma once

#include <string>
#include <vector>

namespace zarvek::installer {

// Where to fetch the package, its expected digest and its version, as the
// version query found them. A plain value, copied freely between threads.
struct DownloadInfo {
  // Package URLs; a successful version query leaves exactly one.
  std::vector<std::string> urls;
  // Expected MD5 digest, hexadecimal; empty means "do not check".
  std::string md5;
  // The package's version number; may be empty.
  std::string version;
  // Expected SHA-256 digest, 64 hexadecimal digits in any case; empty means
  // "do not check".
  std::string sha256;
};

}  // namespace zarvek::installer
