#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/running_application.h"

namespace zarvek::installer {

class InstallerWindow;

// Running copies of an application, found by bundle identifier, and the
// installer's own single-instance check. Class-level operations only; main
// thread only (the waits run the main event loop).
class ApplicationInstanceHelper {
 public:
  ApplicationInstanceHelper() = delete;

  // Every running copy in start order, without the one whose process id is
  // excludedPid (0 leaves out nothing). Empty for an empty identifier.
  static std::vector<platform::RunningApplication> runningApplicationsWithBundleIdentifier(
      const std::string& bundleIdentifier, pid_t excludedPid);

  // True when another copy of this installer (the main bundle's identifier)
  // runs and was asked to come forward; false without a bundle identifier.
  static bool activateExistingInstallerIfNeeded();

  static bool isApplicationRunningWithBundleIdentifier(const std::string& bundleIdentifier);
  // Asks the first running copy to come forward; false when none runs.
  static bool activateApplicationWithBundleIdentifier(const std::string& bundleIdentifier);
  // Polite request to every copy, up to waitSeconds of 0.1-second polls,
  // then the forced end of what is left. True when none runs at the end.
  static bool terminateApplicationWithBundleIdentifier(const std::string& bundleIdentifier,
                                                       double waitSeconds);
  // The identifier of the bundle at path, or defaultBundleId when there is
  // no bundle or it names none.
  static std::string bundleIdentifierForAppAtPath(const std::string& path,
                                                  const std::string& defaultBundleId);

  // The three-way choice about a running copy: 0 try again (also any other
  // way the alert ends), 1 ignore and continue, 2 cancel installation.
  static int64_t runSelectActionSheetForWindow(InstallerWindow* window, const std::string& title,
                                               const std::string& message,
                                               const std::string& tryAgain,
                                               const std::string& ignoreAndContinue,
                                               const std::string& cancelInstallation);
};

}  // namespace zarvek::installer
