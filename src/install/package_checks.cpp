/*
 * Screens a package by its size and first bytes, and sorts it by the text of its path. The two
 * halves are independent: classifying never touches the disk, and checking ignores the extension.
 * Size is tested before content, so a short error page is reported as too small, not as HTML.
 */
#include "install/package_checks.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "install/install_messages.h"
#include "platform/unique_fd.h"

namespace zarvek::installer {
namespace {

namespace fs = std::filesystem;

// Bytes of the regular files below a folder, links not followed. A folder
// that cannot be walked counts what could be read.
long long FolderContentBytes(const std::string& path) {
  long long total = 0;
  std::error_code ec;
  // A failed open or increment sets ec and ends the loop, keeping the total so far.
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code statError;
    // is_regular_file follows links, hence the separate symlink test.
    if (it->is_regular_file(statError) && !it->is_symlink(statError)) {
      auto size = it->file_size(statError);
      if (!statError) total += static_cast<long long>(size);
    }
  }
  return total;
}

// Gives an empty string when nothing can be read, as for a folder; LooksLikeHtmlPage answers false
// to that, so bundles pass.
std::string ReadHead(const std::string& path) {
  platform::UniqueFile file(std::fopen(path.c_str(), "rb"));
  if (!file) return {};
  char buffer[kHtmlSniffBytes];
  std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
  return std::string(buffer, got);
}

// compare clamps to the text left, so a head shorter than the prefix is merely unequal. from must
// not exceed the text's size.
bool StartsWith(const std::string& text, std::size_t from, const char* prefix) {
  return text.compare(from, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

std::string PackageExtension(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return {};
  // "App.tar.GZ" gives "gz", while ".app" and "App." both give an empty extension.
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

PackageKind ClassifyPackage(const std::string& path, std::string& extension) {
  extension = PackageExtension(path);
  if (extension == "zip") return PackageKind::kZip;
  if (extension == "dmg") return PackageKind::kDiskImage;
  if (extension == "app") return PackageKind::kBundle;
  // Catches a last component that is exactly ".app", whose extension is empty. Unlike the tests
  // above, this one is case-sensitive.
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".app") == 0)
    return PackageKind::kBundle;
  return PackageKind::kUnsupported;
}

bool LooksLikeHtmlPage(const std::string& bytes) {
  std::size_t first = bytes.find_first_not_of(" \t\n\r");
  if (first == std::string::npos) return false;
  return StartsWith(bytes, first, "<!DOCTYPE") || StartsWith(bytes, first, "<html") ||
         StartsWith(bytes, first, "<HTML");
}

bool CheckPackageFile(const std::string& path, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = messages::kPackageNotFound;
    return false;
  }
  // A directory's own st_size says nothing about its contents, so these are summed.
  long long size = S_ISDIR(st.st_mode) ? FolderContentBytes(path)
                                       : static_cast<long long>(st.st_size);
  if (size < kMinimumPackageBytes) {
    error = std::string(messages::kPackageTooSmallPrefix) + std::to_string(size) +
            messages::kPackageTooSmallSuffix;
    return false;
  }
  if (LooksLikeHtmlPage(ReadHead(path))) {
    error = messages::kPackageIsHtml;
    return false;
  }
  return true;
}

}  // namespace zarvek::installer
