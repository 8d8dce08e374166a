// The installed application: where it is, what it is called, how to ask
// about it.
#include <sys/stat.h>

#include <filesystem>

#include "platform/runtime_settings.h"
#include "session/application_instance_helper.h"
#include "session/installer_window_controller.h"

namespace zarvek::installer {
namespace {

constexpr char kDefaultTargetBundleId[] = "com.jmq.qtzarvek";

// The runtime settings may name another default (test builds, whose copies of
// the target must never be a person's).
std::string DefaultTargetBundleId() {
  std::string configured = platform::GetRuntimeSettings().defaultTargetIdentifier;
  return configured.empty() ? std::string(kDefaultTargetBundleId) : configured;
}

}  // namespace

std::string InstallerWindowController::existingInstallPath() const {
  if (_config.appName.empty()) return "";
  const std::string path = (std::filesystem::path(_installDirectory) / _config.appName).string();
  // Following links: a dangling link counts as missing, and so does an entry
  // that cannot be looked at.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return "";
  return path;
}

// The copies of this identifier are the ones the session counts and may end,
// so only an installation that is a real bundle inside the install folder
// names it: a link there could name any program, the installer included.
std::string InstallerWindowController::targetAppBundleIdentifier() const {
  const std::string existing = existingInstallPath();
  const std::string& path = !existing.empty() ? existing : _installedAppPath;
  const std::string fallback = DefaultTargetBundleId();
  if (path.empty()) return fallback;
  return ApplicationInstanceHelper::installedBundleIdentifierForAppAtPath(path, _installDirectory,
                                                                          fallback);
}

std::string InstallerWindowController::alreadyInstalledMessage() const {
  std::string format = localizedKey("already_installed_message");
  const std::size_t at = format.find("%@");
  if (at == std::string::npos) return format;
  return format.replace(at, 2, localized(11));
}

}  // namespace zarvek::installer
