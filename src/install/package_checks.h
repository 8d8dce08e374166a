#pragma once

#include <string>

#include "core/install_defaults.h"

namespace zarvek::installer {

// What a package is, from its path's extension.
enum class PackageKind { kZip, kDiskImage, kBundle, kUnsupported };

// The installer reads at most this many bytes of a package itself.
inline constexpr std::size_t kHtmlSniffBytes = 64;

// The extension of the path's last component without its full stop, ASCII
// lower-cased; empty when the component is "." or "..", has no full stop, or
// its only full stop is its first character.
std::string PackageExtension(const std::string& path);

// The kind for path; extension receives PackageExtension(path).
PackageKind ClassifyPackage(const std::string& path, std::string& extension);

// True when bytes, after leading spaces, tabs, line feeds and carriage
// returns, begin with "<!DOCTYPE", "<html" or "<HTML".
bool LooksLikeHtmlPage(const std::string& bytes);

// Existence, size floor and HTML sniffing, in that order. A folder (a bare
// bundle) counts the bytes of the regular files below it as its size. On
// failure writes the message and returns false.
bool CheckPackageFile(const std::string& path, std::string& error);

}  // namespace zarvek::installer
