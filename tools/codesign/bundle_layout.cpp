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
  std::string extension = path.extension().string();
  return std::find(kBundleExtensions.begin(), kBundleExtensions.end(), extension) !=
         kBundleExtensions.end();
}

bool IsRealFolder(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

bool IsInside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return false;
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return false;
  auto [rootEnd, pathIt] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
  return rootEnd == base.end() && resolved != base;
}

fs::path ContentRoot(const fs::path& bundle) {
  if (IsRealFolder(bundle / "Contents")) return bundle / "Contents";
  fs::path current = bundle / "Versions" / "Current";
  std::error_code ec;
  if (fs::is_symlink(current, ec) && fs::is_directory(current, ec) &&
      IsInside(current, bundle / "Versions")) {
    fs::path target = fs::read_symlink(current, ec);
    if (!ec && target.is_relative() && IsRealFolder(bundle / "Versions" / target))
      return (bundle / "Versions" / target).lexically_normal();
  }
  return bundle;
}

}  // namespace

fs::path SignatureFolder(const fs::path& bundle) { return ContentRoot(bundle) / "_CodeSignature"; }

fs::path InfoPlistOf(const fs::path& bundle) {
  fs::path root = ContentRoot(bundle);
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
    if (it->is_directory(typeError) && !it->is_symlink(typeError) && IsBundleName(it->path()))
      found.push_back(it->path());
  }
  std::stable_sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  return found;
}

}  // namespace zarvek::tools::codesign
