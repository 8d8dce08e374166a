#include "session/application_instance_helper.h"

#include <optional>

#include "platform/bundle.h"
#include "session/installer_window.h"
#include "session/main_queue.h"

namespace zarvek::installer {
namespace {

// Bring every window forward, ignoring other applications.
constexpr unsigned kActivateAllWindowsIgnoringOthers = 3;
constexpr int kPollMs = 100;
constexpr int kAfterForceMs = 200;

}  // namespace

std::vector<platform::RunningApplication>
ApplicationInstanceHelper::runningApplicationsWithBundleIdentifier(
    const std::string& bundleIdentifier, pid_t excludedPid) {
  std::vector<platform::RunningApplication> result;
  if (bundleIdentifier.empty()) return result;
  for (auto& app : platform::RunningApplication::runningApplicationsWithBundleIdentifier(
           bundleIdentifier)) {
    if (excludedPid == 0 || app.processIdentifier() != excludedPid) result.push_back(app);
  }
  return result;
}

bool ApplicationInstanceHelper::activateExistingInstallerIfNeeded() {
  const std::optional<platform::Bundle> bundle = platform::Bundle::mainBundle();
  if (!bundle) return false;
  const std::string identifier = bundle->bundleIdentifier().value_or("");
  if (identifier.empty()) return false;
  const auto others =
      runningApplicationsWithBundleIdentifier(identifier, platform::CurrentProcessIdentifier());
  if (others.empty()) return false;
  others.front().activateWithOptions(kActivateAllWindowsIgnoringOthers);
  return true;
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
    const std::string& bundleIdentifier, double waitSeconds) {
  const auto apps = runningApplicationsWithBundleIdentifier(bundleIdentifier, 0);
  if (apps.empty()) return true;
  for (const auto& app : apps) app.terminate();

  // The time is counted in polls, not measured.
  double waited = 0.0;
  while (waitSeconds > waited) {
    if (!isApplicationRunningWithBundleIdentifier(bundleIdentifier)) return true;
    RunEventLoopFor(kPollMs);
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
  // Application-modal, not a sheet; without a window there is nobody to ask.
  const std::optional<int> answer =
      window != nullptr ? window->runModalAlert(alert) : std::nullopt;
  if (answer == 1) return 1;
  if (answer == 2) return 2;
  return 0;
}

}  // namespace zarvek::installer
