#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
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

  // Every running copy in start order, without this process, the members of
  // its process group (what the installer runs itself is never a copy to
  // count or end) and the one whose process id is excludedPid (0 leaves out
  // nothing more). Empty for an empty identifier.
  static std::vector<platform::RunningApplication> runningApplicationsWithBundleIdentifier(
      const std::string& bundleIdentifier, pid_t excludedPid);

  // The single-instance check. Takes, without waiting, an exclusive lock named
  // after the main bundle's identifier in this user's lock folder
  // (platform::UserLockFolder) and holds it until the process ends. The
  // process that holds it goes on: false. When another process holds it,
  // that installer is asked to come forward: true. When the lock cannot be
  // taken at all, true only when another running copy of this installer was
  // found and asked to come forward. False without a bundle identifier.
  static bool activateExistingInstallerIfNeeded();

  static bool isApplicationRunningWithBundleIdentifier(const std::string& bundleIdentifier);
  // Asks the first running copy to come forward; false when none runs.
  static bool activateApplicationWithBundleIdentifier(const std::string& bundleIdentifier);
  // Polite request to every copy, up to waitSeconds of 0.1-second polls,
  // then the forced end of what is left. True when none runs at the end.
  // abandon (may be empty) is asked after each poll: true stops the wait at
  // once, without the forced end, and the result is false.
  static bool terminateApplicationWithBundleIdentifier(const std::string& bundleIdentifier,
                                                       double waitSeconds,
                                                       const std::function<bool()>& abandon = {});
  // The identifier of the bundle at path, or defaultBundleId when there is
  // no bundle or it names none.
  static std::string bundleIdentifierForAppAtPath(const std::string& path,
                                                  const std::string& defaultBundleId);
  // The same for an installation in installDirectory, which is trusted only
  // when path is a real folder (not a symbolic link) that, every link
  // resolved, lies inside installDirectory (resolved too); otherwise, or when
  // either cannot be resolved, defaultBundleId. Its copies are the ones the
  // session may end.
  static std::string installedBundleIdentifierForAppAtPath(const std::string& path,
                                                           const std::string& installDirectory,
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
