/*
 * Works out where a bundle keeps its code and which bundles lie inside it. ContentRoot tries
 * Contents, then a Versions/Current link, then falls back to the bundle folder; InfoPlistIn
 * searches the root so chosen. NestedBundles walks the tree on its own. Nothing is cached, so each
 * call looks at the disk again.
 */
#include "bundle_layout.h"

#include <algorithm>
#include <array>
#include <system_error>

namespace zarvek::tools::codesign {
namespace {

constexpr std::array<const char*, 11> kBundleExtensions = {
    ".app", ".framework", ".bundle", ".appex", ".xpc", ".plugin",
    ".kext", ".qlgenerator", ".mdimporter", ".prefPane", ".saver"};

bool IsBundleName(const fs::path& path) {
  // The match is exact and case-sensitive, and uses the last extension: "a.app.bundle" counts as
  // ".bundle".
  std::string extension = path.extension().string();
  return std::find(kBundleExtensions.begin(), kBundleExtensions.end(), extension) !=
         kBundleExtensions.end();
}

bool IsRealFolder(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// Where Versions/Current leads, relative to the bundle as the kernel resolves
// both; empty unless that is a real folder below Versions.
fs::path ResolvedVersionFolder(const fs::path& bundle) {
  std::error_code ec;
  // Both paths are made canonical, so a link above the bundle cancels out. With Current linked to
  // A the result is "Versions/A"; a link to the Versions folder itself leaves one part and is
  // refused.
  fs::path base = fs::canonical(bundle, ec);
  if (ec) return {};
  fs::path resolved = fs::canonical(bundle / "Versions" / "Current", ec);
  if (ec || !fs::is_directory(resolved, ec)) return {};
  fs::path relative = resolved.lexically_relative(base);
  if (relative.empty() || *relative.begin() != "Versions" ||
      std::distance(relative.begin(), relative.end()) < 2)
    return {};
  for (const fs::path& part : relative) {
    if (part == ".." || part == ".") return {};
  }
  return relative;
}

}  // namespace

bool ContentRoot(const fs::path& bundle, fs::path& root, std::string& error) {
  if (IsRealFolder(bundle / "Contents")) {
    root = bundle / "Contents";
    return true;
  }
  std::error_code ec;
  // A missing Current or one that is not a link means a shallow bundle, not an error.
  if (fs::symlink_status(bundle / "Versions" / "Current", ec).type() != fs::file_type::symlink) {
    root = bundle;
    return true;
  }
  fs::path relative = ResolvedVersionFolder(bundle);
  if (relative.empty()) {
    error = "Versions/Current does not lead to a version folder inside the bundle";
    return false;
  }
  root = bundle / relative;
  return true;
}

fs::path InfoPlistIn(const fs::path& root) {
  for (const fs::path& candidate : {root / "Info.plist", root / "Resources" / "Info.plist"}) {
    std::error_code ec;
    if (fs::symlink_status(candidate, ec).type() == fs::file_type::regular) return candidate;
  }
  return {};
}

std::vector<fs::path> NestedBundles(const fs::path& bundle) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(bundle, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->path().filename() == "_CodeSignature") {
      it.disable_recursion_pending();
      continue;
    }
    // is_directory follows links, hence the extra is_symlink test. The walk still descends into a
    // match, so bundles within it are found too.
    if (it->is_directory(typeError) && !it->is_symlink(typeError) && IsBundleName(it->path()))
      found.push_back(it->path());
  }
  // More path components means deeper; equal depths keep the walk's order.
  std::stable_sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  return found;
}

}  // namespace zarvek::tools::codesign
