/*
 * Readies a copied bundle for launch by running command-line tools one after another, each through
 * the blocking RunCommand. The plist edit comes first and signing last, because the signature
 * covers Info.plist and a later edit would invalidate it. A refused or failed stamp ends the run
 * before attributes are cleared or anything is signed, whereas an absent plist just skips the
 * stamp. No state is kept between calls.
 */
#include "install/finalize.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "install/command_runner.h"
#include "install/install_messages.h"
#include "platform/tool_paths.h"

namespace zarvek::installer {
namespace {

namespace fs = std::filesystem;
using platform::Tool;
using platform::ToolPath;

// codesign reads a lone hyphen as a request for ad hoc signing, which needs no certificate.
constexpr char kAdHocIdentity[] = "-";
constexpr char kChannelKey[] = "ZarvekChannel";

enum class PlistState { kAbsent, kPresent, kRefused };

// Whether Contents/Info.plist can be stamped. A link (the file or Contents)
// would make the edit land outside the bundle, so it is refused. A file that
// does not exist, a dangling link included, is skipped like a missing one:
// nothing would be edited.
PlistState InspectInfoPlist(const std::string& bundlePath, const std::string& plistPath,
                            std::string& error) {
  struct stat st {};
  std::string contents = (fs::path(bundlePath) / "Contents").string();
  if (::lstat(contents.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    error = std::string(messages::kStampFailed) + messages::kInfoPlistIsLink;
    return PlistState::kRefused;
  }
  // stat follows links, so ENOENT also covers a dangling one, and ENOTDIR arises when Contents is
  // a plain file. Other errors, such as EACCES, refuse, because the file may well exist.
  if (::stat(plistPath.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return PlistState::kAbsent;
    error = std::string(messages::kStampFailed) + messages::kInfoPlistUnreadable + plistPath +
            ": " + std::strerror(errno);
    return PlistState::kRefused;
  }
  // Looks at the entry itself this time: the stat above described a link's target and could not
  // reveal the link.
  if (::lstat(plistPath.c_str(), &st) != 0) {
    error = std::string(messages::kStampFailed) + messages::kInfoPlistUnreadable + plistPath +
            ": " + std::strerror(errno);
    return PlistState::kRefused;
  }
  if (S_ISLNK(st.st_mode)) {
    error = std::string(messages::kStampFailed) + messages::kInfoPlistIsLink;
    return PlistState::kRefused;
  }
  return PlistState::kPresent;
}

// Delete, then Add as a string, then Set only if Add failed: each its own
// argument vector, so neither the channel nor the path reaches a shell.
bool StampChannel(const std::string& plistPath, const std::string& channel,
                  std::string& error) {
  const std::string buddy = ToolPath(Tool::kPlistBuddy);
  const std::string key = std::string(":") + kChannelKey;
  int exitCode = 0;
  std::string output;
  // The result is ignored because Delete fails when the key is not there yet. With channel "beta"
  // the next command is "Add :ZarvekChannel string beta".
  RunCommand({buddy, "-c", "Delete " + key, plistPath}, exitCode, output);
  if (RunCommand({buddy, "-c", "Add " + key + " string " + channel, plistPath}, exitCode, output))
    return true;
  // Add refuses a key that still exists; Set changes such an entry in place.
  if (RunCommand({buddy, "-c", "Set " + key + " " + channel, plistPath}, exitCode, output))
    return true;
  error = messages::kStampFailed + output;
  return false;
}

bool Sign(const std::string& bundlePath, const std::string& identity, std::string& output) {
  std::vector<std::string> args = {ToolPath(Tool::kCodesign), "--force", "--deep", "--sign",
                                   identity};
  // The hardened runtime and a secure timestamp are requested only for a named identity; an ad hoc
  // signature has no certificate behind it.
  if (identity != kAdHocIdentity) {
    args.insert(args.end(), {"--options", "runtime", "--timestamp"});
  }
  args.push_back(bundlePath);
  int exitCode = 0;
  return RunCommand(args, exitCode, output);
}

}  // namespace

std::string ChooseSigningIdentity(const InstallerConfig& config) {
  if (!config.codesignIdentity.empty()) return config.codesignIdentity;
  // A variable that is set but empty counts as unset, so it falls through to ad hoc.
  const char* fromEnvironment = std::getenv("CODESIGN_IDENTITY");
  if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') return fromEnvironment;
  return kAdHocIdentity;
}

bool FinalizeInstalledApp(const std::string& bundlePath, const InstallerConfig& config,
                          std::string& error) {
  if (!config.channel.empty()) {
    std::string plistPath = (fs::path(bundlePath) / "Contents" / "Info.plist").string();
    switch (InspectInfoPlist(bundlePath, plistPath, error)) {
      case PlistState::kRefused: return false;
      case PlistState::kAbsent: break;
      case PlistState::kPresent:
        if (!StampChannel(plistPath, config.channel, error)) return false;
        break;
    }
  }

  int exitCode = 0;
  std::string output;
  // Must precede signing: codesign rejects bundles carrying certain extended attributes, such as
  // Finder information.
  RunCommand({ToolPath(Tool::kXattr), "-cr", bundlePath}, exitCode, output);

  std::string identity = ChooseSigningIdentity(config);
  if (Sign(bundlePath, identity, output)) return true;
  // The comparison keeps a failed ad hoc attempt from being repeated unchanged.
  if (identity != kAdHocIdentity && Sign(bundlePath, kAdHocIdentity, output)) return true;
  error = messages::kCodesignFailed + output;
  return false;
}

}  // namespace zarvek::installer
