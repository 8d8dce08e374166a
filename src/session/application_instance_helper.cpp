#include "session/application_instance_helper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/bundle.h"
#include "platform/process_lock.h"
#include "session/installer_window.h"
#include "session/main_queue.h"

namespace zarvek::installer {
namespace {

namespace fs = std::filesystem;

// Bring every window forward, ignoring other applications.
constexpr unsigned kActivateAllWindowsIgnoringOthers =
    platform::kActivateAllWindows | platform::kActivateIgnoringOtherApps;
constexpr int kPollMs = 100;
constexpr int kAfterForceMs = 200;

// This process or a member of its process group.
bool IsOwnProcess(const platform::RunningApplication& app) {
  return app.processIdentifier() == ::getpid() || app.processGroupIdentifier() == ::getpgrp();
}

// The single-instance lock of the installer with this identifier.
platform::ProcessLockResult TakeInstallerLock(const std::string& identifier) {
  std::string error;
  const std::string folder = platform::UserLockFolder(error);
  if (folder.empty()) return platform::ProcessLockResult::kUnavailable;
  return platform::LockForProcessLifetime(
      (fs::path(folder) / platform::LockFileName(identifier)).string(), error);
}

// True when path lies inside folder once both are resolved.
bool ResolvesInside(const std::string& path, const std::string& folder) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return false;
  const fs::path base = fs::canonical(folder, ec);
  if (ec) return false;
  const fs::path relative = resolved.lexically_relative(base);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

bool IsTrustedInstallation(const std::string& path, const std::string& installDirectory) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  return ResolvesInside(path, installDirectory);
}

}  // namespace

std::vector<platform::RunningApplication>
ApplicationInstanceHelper::runningApplicationsWithBundleIdentifier(
    const std::string& bundleIdentifier, pid_t excludedPid) {
  std::vector<platform::RunningApplication> result;
  if (bundleIdentifier.empty()) return result;
  for (auto& app : platform::RunningApplication::runningApplicationsWithBundleIdentifier(
           bundleIdentifier)) {
    if (IsOwnProcess(app)) continue;
    if (excludedPid == 0 || app.processIdentifier() != excludedPid) result.push_back(app);
  }
  return result;
}

bool ApplicationInstanceHelper::activateExistingInstallerIfNeeded() {
  const std::optional<platform::Bundle> bundle = platform::Bundle::mainBundle();
  if (!bundle) return false;
  const std::string identifier = bundle->bundleIdentifier().value_or("");
  if (identifier.empty()) return false;
  const platform::ProcessLockResult lock = TakeInstallerLock(identifier);
  if (lock == platform::ProcessLockResult::kAcquired) return false;
  // The holder of the lock, or without a lock any other copy, comes forward.
  // Only this process is left out: bringing a window forward signals
  // nothing, and two installers started by one script share its group.
  std::vector<platform::RunningApplication> others;
  for (auto& app : platform::RunningApplication::runningApplicationsWithBundleIdentifier(identifier)) {
    if (app.processIdentifier() != ::getpid()) others.push_back(app);
  }
  if (!others.empty()) others.front().activateWithOptions(kActivateAllWindowsIgnoringOthers);
  return lock == platform::ProcessLockResult::kHeldByAnother || !others.empty();
}

bool ApplicationInstanceHelper::isApplicationRunningWithBundleIdentifier(
    const std::string& bundleIdentifier) {
  return !runningApplicationsWithBundleIdentifier(bundleIdentifier, 0).empty();
}

bool ApplicationInstanceHelper::activateApplicationWithBundleIdentifier(
    const std::string& bundleIdentifier) {
  const auto apps = runningApplicationsWithBundleIdentifier(bundleIdentifier, 0);
  if (apps.empty()) return false;
  apps.front().activateWithOptions(kActivateAllWindowsIgnoringOthers);
  return true;
}

bool ApplicationInstanceHelper::terminateApplicationWithBundleIdentifier(
    const std::string& bundleIdentifier, double waitSeconds, const std::function<bool()>& abandon) {
  const auto apps = runningApplicationsWithBundleIdentifier(bundleIdentifier, 0);
  if (apps.empty()) return true;
  for (const auto& app : apps) app.terminate();

  // The time is counted in polls, not measured.
  double waited = 0.0;
  while (waitSeconds > waited) {
    if (!isApplicationRunningWithBundleIdentifier(bundleIdentifier)) return true;
    RunEventLoopFor(kPollMs);
    if (abandon && abandon()) return false;  // no forced end for a session that is over
    waited += 0.1;
  }
  for (const auto& app : runningApplicationsWithBundleIdentifier(bundleIdentifier, 0)) {
    app.forceTerminate();
  }
  RunEventLoopFor(kAfterForceMs);
  return !isApplicationRunningWithBundleIdentifier(bundleIdentifier);
}

std::string ApplicationInstanceHelper::bundleIdentifierForAppAtPath(
    const std::string& path, const std::string& defaultBundleId) {
  if (path.empty()) return defaultBundleId;
  const std::optional<platform::Bundle> bundle = platform::Bundle::bundleWithPath(path);
  if (!bundle) return defaultBundleId;
  const std::string identifier = bundle->bundleIdentifier().value_or("");
  return identifier.empty() ? defaultBundleId : identifier;
}

std::string ApplicationInstanceHelper::installedBundleIdentifierForAppAtPath(
    const std::string& path, const std::string& installDirectory,
    const std::string& defaultBundleId) {
  if (!IsTrustedInstallation(path, installDirectory)) return defaultBundleId;
  return bundleIdentifierForAppAtPath(path, defaultBundleId);
}

int64_t ApplicationInstanceHelper::runSelectActionSheetForWindow(
    InstallerWindow* window, const std::string& title, const std::string& message,
    const std::string& tryAgain, const std::string& ignoreAndContinue,
    const std::string& cancelInstallation) {
  AlertRequest alert;
  alert.kind = AlertKind::kTargetAppRunning;
  alert.messageText = title;
  alert.informativeText = message;
  alert.buttons = {tryAgain, ignoreAndContinue, cancelInstallation};
  alert.rightToLeft = window != nullptr && window->contentIsRightToLeft();
  // Without a window there is nobody to ask: the answer is the unattended
  // default, cancel, never "try again", which the caller would repeat for
  // as long as the copy runs. A window's own ending without a button (the
  // event loop told to quit) is "try again"; the caller stops asking once
  // the session ends.
  if (window == nullptr) return 2;
  const std::optional<int> answer = window->runModalAlert(alert);
  if (answer == 1) return 1;
  if (answer == 2) return 2;
  return 0;
}

}  // namespace zarvek::installer
