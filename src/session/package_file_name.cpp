/*
 * Cuts the URL at the first "?" or "#" before taking the last segment, so a slash inside a query
 * cannot end up in the name.
 */
#include "session/package_file_name.h"

namespace zarvek::installer {

std::string PackageFileNameForUrl(const std::string& url) {
  const std::string path = url.substr(0, url.find_first_of("?#"));
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "package";
  return name;
}

}  // namespace zarvek::installer
