#include "install/bundle_steps.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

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

// Makes this run's copy at fresh and clears its quarantine attribute. On
// failure removes what the copy tool made under this run's name.
bool StageCopy(const std::string& source, const std::string& fresh, std::string& error) {
  int exitCode = 0;
  std::string output;
  if (!RunCommand({ToolPath(Tool::kDitto), source, fresh}, exitCode, output)) {
    RemoveTree(fresh);
    error = messages::kCopyFailed + output;
    return false;
  }
  RunCommand({ToolPath(Tool::kXattr), "-dr", "com.apple.quarantine", fresh}, exitCode, output);
  return true;
}

bool Swap(const SwapNames& names, const std::string& target, const RenameCall& rename,
          std::string& error) {
  return rename ? SwapIntoPlace(names.fresh, target, names.displaced, error, rename)
                : SwapIntoPlace(names.fresh, target, names.displaced, error);
}

// Swaps this run's copy into place and removes this run's two names, which
// then hold the old bundle if anything. A failed swap leaves target as it
// was, or, when the old bundle could not be moved back, the old bundle at
// displaced and target missing.
bool PlaceCopy(const SwapNames& names, const std::string& target, const RenameCall& rename,
               std::string& error) {
  std::string swapError;
  const bool swapped = Swap(names, target, rename, swapError);
  RemoveTree(names.fresh);
  if (!swapped) {
    if (Exists(target)) RemoveTree(names.displaced);
    error = std::string(messages::kCopyFailed) + messages::kSwapFailed + swapError;
    return false;
  }
  RemoveTree(names.displaced);
  return true;
}

}  // namespace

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
  bool placed = false;
  return CopyAppBundle(source, target, CopySteps{}, placed, error);
}

bool CopyAppBundle(const std::string& source, const std::string& target, const CopySteps& steps,
                   bool& placed, std::string& error) {
  placed = false;
  SettleUnfinishedSwaps();
  if (!CheckBundleLinksStayInside(source, error)) return false;
  SwapNames names;
  std::string nameError;
  if (!NewSwapNames(target, names, nameError)) {
    error = messages::kCopyFailed + nameError;
    return false;
  }
  SwapRecord record(target, names);
  if (!StageCopy(source, names.fresh, error)) return false;
  std::string prepareError;
  const bool prepared = !steps.prepare || steps.prepare(names.fresh, prepareError);
  if (!PlaceCopy(names, target, steps.rename, error)) {
    // An old bundle left aside is the next run's to put back.
    if (Exists(names.displaced)) record.Keep();
    return false;
  }
  placed = true;
  if (!prepared) error = prepareError;
  return prepared;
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
