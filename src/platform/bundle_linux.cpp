/*
 * Answers questions about a bundle's folder, its Info.plist strings and its resource files. Both
 * factories go through bundleWithPath, and the constructor copies the Info.plist strings, so later
 * edits to that file are not seen by an existing Bundle. Resource lookups, by contrast, probe the
 * disk on every call, through FileInResources. File-system errors count as "not there" instead of
 * being thrown.
 */
#include "platform/bundle.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/plist_file.h"

namespace zarvek::installer::platform {
namespace {

namespace fs = std::filesystem;

// The error_code overload returns false on failure, so a missing or unreachable path is simply not
// a directory. Symbolic links are followed.
bool IsDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool IsRegularFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string ResourceFileName(const std::string& name, const std::string& type) {
  return type.empty() ? name : name + "." + type;
}

// Every string entry at the top level of Info.plist, in dictionary order.
std::vector<std::pair<std::string, std::string>> ReadInfoStrings(const fs::path& plist) {
  PlistReadResult read = ReadPlistFile(plist.string());
  // A missing or unreadable Info.plist does not stop the bundle from being made; it just has no
  // strings, and so no identifier, region or executable name.
  if (read.status != PlistReadStatus::kOk) return {};
  return DictStrings(read.root.get());
}

}  // namespace

Bundle::Bundle(std::string path) : path_(std::move(path)) {
  // Must be filled before the three lookups below, because infoString searches this list.
  infoStrings_ = ReadInfoStrings(fs::path(path_) / "Contents" / "Info.plist");
  identifier_ = infoString("CFBundleIdentifier");
  developmentRegion_ = infoString("CFBundleDevelopmentRegion");
  executable_ = infoString("CFBundleExecutable");
}

std::optional<Bundle> Bundle::mainBundle() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  fs::path macos = exe.parent_path();
  fs::path contents = macos.parent_path();
  // Both folder names must match exactly, including case. /opt/X.app/Contents/MacOS/x gives
  // /opt/X.app, while /usr/bin/x gives nullopt.
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  return bundleWithPath(contents.parent_path().string());
}

std::optional<Bundle> Bundle::bundleWithPath(const std::string& path) {
  if (path.empty() || !IsDirectory(path)) return std::nullopt;
  // Normalising works on the text alone and keeps a trailing slash, which the loop then strips:
  // "/opt/./X.app/" becomes "/opt/X.app". The size test leaves "/" itself intact.
  std::string normal = fs::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return Bundle(normal);
}

std::string Bundle::resourcePath() const {
  return (fs::path(path_) / "Contents" / "Resources").string();
}

std::string Bundle::executablePath() const {
  fs::path macos = fs::path(path_) / "Contents" / "MacOS";
  // Without a CFBundleExecutable entry the result is the MacOS folder, not a file.
  return executable_ ? (macos / *executable_).string() : macos.string();
}

std::optional<std::string> Bundle::bundleIdentifier() const { return identifier_; }

std::optional<std::string> Bundle::infoString(const std::string& key) const {
  for (const auto& [k, v] : infoStrings_)
    if (k == key) return v;
  return std::nullopt;
}

std::optional<std::string> Bundle::FileInResources(const std::string& relative) const {
  fs::path candidate = fs::path(resourcePath()) / relative;
  if (IsRegularFile(candidate)) return candidate.string();
  return std::nullopt;
}

std::optional<std::string> Bundle::pathForResource(const std::string& name,
                                                   const std::string& type) const {
  if (name.empty()) return std::nullopt;
  std::string file = ResourceFileName(name, type);
  // The unlocalised file wins. For "icon", "png" and region "en", Resources/icon.png is tried
  // before Resources/en.lproj/icon.png.
  if (auto found = FileInResources(file)) return found;
  if (developmentRegion_) {
    if (auto found = FileInResources(*developmentRegion_ + ".lproj/" + file)) return found;
  }
  return std::nullopt;
}

std::optional<std::string> Bundle::pathForResource(const std::string& name,
                                                   const std::string& extension,
                                                   const std::string& subdirectory) const {
  // Unlike the overload with two arguments, this one looks in a single place and does not fall
  // back to the development region.
  if (name.empty()) return std::nullopt;
  std::string relative = ResourceFileName(name, extension);
  if (!subdirectory.empty()) relative = subdirectory + "/" + relative;
  return FileInResources(relative);
}

std::optional<std::string> Bundle::URLForResource(const std::string& name,
                                                  const std::string& extension,
                                                  const std::string& subdirectory) const {
  if (auto found = pathForResource(name, extension, subdirectory))
    return FileUrlFromPath(*found);
  return std::nullopt;
}

std::vector<std::string> Bundle::localizations() const {
  std::vector<std::string> names;
  std::error_code ec;
  // If Resources cannot be opened, the iterator equals end and the list is empty. An error while
  // advancing ends the loop and keeps the names found so far.
  for (fs::directory_iterator it(resourcePath(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    if (entry.extension() == ".lproj" && IsDirectory(entry)) names.push_back(entry.stem().string());
  }
  // Directory order is unspecified, so sorting is what makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> Bundle::developmentLocalization() const { return developmentRegion_; }

std::string FileUrlFromPath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  // The bytes must be unsigned: a negative char would make c >> 4 a negative index into kHex. A
  // space becomes %20, and a UTF-8 "é" (C3 A9) becomes %C3%A9, byte by byte.
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0xF];
    }
  }
  return url;
}

}  // namespace zarvek::installer::platform
