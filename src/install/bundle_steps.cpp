#include "install/bundle_steps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "install/bundle_links.h"
#include "install/bundle_swap.h"
#include "install/command_runner.h"
#include "install/install_messages.h"
#include "platform/plist_file.h"
#include "platform/tool_paths.h"

namespace zarvek::installer {
namespace {

namespace fs = std::filesystem;
using platform::Tool;
using platform::ToolPath;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// A folder itself, not a link to one, whose resolved path lies below
// realRoot (the resolved root of the package's tree): what a package may
// offer as its bundle. A link anywhere in the path would let the package
// name a folder outside its tree.
bool IsRealFolderInside(const fs::path& path, const fs::path& realRoot) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  const auto [rootEnd, realEnd] = std::mismatch(realRoot.begin(), realRoot.end(), real.begin(),
                                                real.end());
  return rootEnd == realRoot.end() && realEnd != real.end();
}

std::string UniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

bool HasPrefix(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Removes what an interrupted run left beside target. A displaced old
// bundle is moved back when target is missing (the run stopped between the
// two renames); otherwise it is removed like every staging copy.
void CleanLeftovers(const std::string& target) {
  fs::path folder = fs::path(target).parent_path();
  std::string staging = fs::path(StagingPrefix(target)).filename().string();
  std::string displaced = fs::path(DisplacedPrefix(target)).filename().string();
  std::vector<fs::path> stale;
  std::vector<fs::path> old;
  std::error_code ec;
  for (fs::directory_iterator it(folder.empty() ? "." : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (HasPrefix(name, staging)) stale.push_back(it->path());
    if (HasPrefix(name, displaced)) old.push_back(it->path());
  }
  for (const fs::path& path : old) {
    if (!Exists(target) && ::rename(path.c_str(), target.c_str()) == 0) continue;
    stale.push_back(path);
  }
  for (const fs::path& path : stale) RemoveTree(path.string());
}

}  // namespace

std::string StagingPrefix(const std::string& target) {
  fs::path path(target);
  return (path.parent_path() / ("." + path.filename().string() + ".zarvek-new-")).string();
}

std::string DisplacedPrefix(const std::string& target) {
  fs::path path(target);
  return (path.parent_path() / ("." + path.filename().string() + ".zarvek-old-")).string();
}

std::string FindAppBundle(const std::string& root, const std::string& bundleName) {
  std::error_code ec;
  const fs::path realRoot = fs::canonical(root, ec);
  if (ec) return {};
  fs::path candidate = fs::path(root) / bundleName;
  if (IsRealFolderInside(candidate, realRoot)) return candidate.string();

  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".app" && IsRealFolderInside(it->path(), realRoot))
      return it->path().string();
  }
  return {};
}

void DetachDmg(const std::string& mountPoint) {
  int exitCode = 0;
  std::string output;
  RunCommand({ToolPath(Tool::kHdiutil), "detach", mountPoint, "-quiet"}, exitCode, output);
}

bool CopyAppBundle(const std::string& source, const std::string& target, std::string& error) {
  CleanLeftovers(target);
  if (!CheckBundleLinksStayInside(source, error)) return false;
  std::string suffix = UniqueSuffix();
  std::string fresh = StagingPrefix(target) + suffix;
  std::string displaced = DisplacedPrefix(target) + suffix;

  int exitCode = 0;
  std::string output;
  if (!RunCommand({ToolPath(Tool::kDitto), source, fresh}, exitCode, output)) {
    RemoveTree(fresh);
    error = messages::kCopyFailed + output;
    return false;
  }
  std::string swapError;
  if (!SwapIntoPlace(fresh, target, displaced, swapError)) {
    RemoveTree(fresh);
    error = std::string(messages::kCopyFailed) + messages::kSwapFailed + swapError;
    return false;
  }
  RemoveTree(fresh);
  RemoveTree(displaced);

  RunCommand({ToolPath(Tool::kXattr), "-dr", "com.apple.quarantine", target}, exitCode, output);
  return true;
}

bool ParseMountPoint(const std::string& attachOutput, std::string& mountPoint,
                     std::string& error) {
  const platform::PlistReadResult read = platform::ParsePlist(attachOutput);
  if (read.status != platform::PlistReadStatus::kOk) {
    error = messages::kMountPlistUnparsable;
    return false;
  }
  plist_t root = read.root.get();
  plist_t entities = plist_get_node_type(root) == PLIST_DICT
                         ? plist_dict_get_item(root, "system-entities")
                         : nullptr;
  const uint32_t count =
      plist_get_node_type(entities) == PLIST_ARRAY ? plist_array_get_size(entities) : 0;
  for (uint32_t i = 0; i < count; ++i) {
    plist_t entity = plist_array_get_item(entities, i);
    if (plist_get_node_type(entity) != PLIST_DICT ||
        plist_dict_get_item(entity, "mount-point") == nullptr)
      continue;
    std::optional<std::string> text = platform::DictString(entity, "mount-point");
    if (!text) {
      error = messages::kMountPlistUnparsable;
      return false;
    }
    mountPoint = *text;
    return true;
  }
  error = messages::kMountPointNotFound;
  return false;
}

}  // namespace zarvek::installer
