/*
 * Walks a bundle's resolved tree and judges each symbolic link by where its target resolves,
 * stopping at the first refusal. One error_code serves every step, so it is tested before the next
 * call can overwrite it. Whatever cannot be checked is refused.
 */
#include "install/bundle_links.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "install/install_messages.h"

namespace zarvek::installer {
namespace {

namespace fs = std::filesystem;

// Both paths resolved; the root itself counts as inside.
bool IsAtOrBelow(const fs::path& path, const fs::path& root) {
  // Compares whole path components, not characters: with root /a/B.app, /a/B.app/x is inside but
  // /a/B.app2/x is not.
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

enum class LinkVerdict { kInside, kOutside, kUnchecked };

LinkVerdict JudgeLink(const fs::path& link, const fs::path& realRoot, std::error_code& ec) {
  const fs::path target = fs::read_symlink(link, ec);
  if (ec) return LinkVerdict::kUnchecked;
  // An absolute target is refused even when it points into this bundle, since a copy's link would
  // still name the source.
  if (target.empty() || target.is_absolute()) return LinkVerdict::kOutside;
  const fs::path resolved = fs::weakly_canonical(link.parent_path() / target, ec);
  if (ec) return LinkVerdict::kUnchecked;
  return IsAtOrBelow(resolved, realRoot) ? LinkVerdict::kInside : LinkVerdict::kOutside;
}

bool Unchecked(const fs::path& path, const std::error_code& ec, std::string& error) {
  error = std::string(messages::kCopyFailed) + messages::kBundleLinksUnchecked + path.string() +
          ": " + ec.message();
  return false;
}

}  // namespace

bool CheckBundleLinksStayInside(const std::string& bundle, std::string& error) {
  std::error_code ec;
  const fs::path realRoot = fs::canonical(bundle, ec);
  if (ec) return Unchecked(bundle, ec, error);
  fs::recursive_directory_iterator it(realRoot, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const bool isLink = it->is_symlink(ec);
    if (ec) return Unchecked(it->path(), ec, error);
    if (!isLink) continue;
    switch (JudgeLink(it->path(), realRoot, ec)) {
      case LinkVerdict::kInside:
        break;
      case LinkVerdict::kOutside:
        error = std::string(messages::kCopyFailed) + messages::kBundleLinkLeadsOutside;
        return false;
      case LinkVerdict::kUnchecked:
        return Unchecked(it->path(), ec, error);
    }
  }
  // A failed open or increment also ends the loop, so only a clear ec here means the walk was
  // complete.
  if (ec) return Unchecked(realRoot, ec, error);
  return true;
}

}  // namespace zarvek::installer
