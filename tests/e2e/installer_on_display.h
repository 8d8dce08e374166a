#pragma once

// The assembled installer bundle as a person meets it: its executable runs
// as a child on a virtual display (Xvfb), its windows are found by process
// id, looked at and closed as a window manager would, and what it installs
// and opens is checked and ended. Each test gets a copy of the bundle whose
// config.plist names the test's maker service and whose identifier is the
// test process's own, and a fresh folder for the install, the temporary
// files and the screenshots' names.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"
#include "virtual_display.h"
#include "x_windows.h"

namespace zarvek::testing {

// Which assembled bundle a test runs: the product, or the test build whose
// alerts ZARVEK_ALERT_LOG / ZARVEK_ALERT_ANSWERS answer (src/app).
enum class InstallerBuild { kProduct, kTestHooks };

// Gives the bundle's Info.plist another CFBundleIdentifier; false with an
// English text in error.
bool SetBundleIdentifier(const std::string& bundle, const std::string& identifier,
                         std::string& error);

class InstallerOnDisplay : public ::testing::Test {
 protected:
  // Skips without Xvfb. Starts the display and the root watch; fails when a
  // copy of the sample application is still running after a minute (it
  // would change what the installer does).
  void SetUp() override;
  // Ends the installer if it still runs and every sample it opened.
  void TearDown() override;

  // Copies the assembled bundle of `build` pointed at host, with the
  // identifier installerIdentifier(), and starts its executable with
  // --install-dir installDir_ (and --ca-file caFile when given), in English,
  // without ZARVEK_ALERT_LOG / ZARVEK_ALERT_ANSWERS unless env ("NAME=value",
  // added last) gives them.
  void StartInstaller(const std::string& host, const std::string& caFile,
                      const std::vector<std::string>& env = {},
                      InstallerBuild build = InstallerBuild::kProduct);
  // The bundle identifier of this test process's installer copies.
  static std::string installerIdentifier();

  // The installer's main window once it is drawn (a failure after 60 s).
  std::optional<TopLevelWindow> WaitForMainWindow();
  // A drawn dialog of the installer other than `previous`, within 60 s.
  std::optional<TopLevelWindow> WaitForDialog(xcb_window_t previous = XCB_NONE);
  // True once the installer shows no dialog (within 30 s).
  bool WaitForNoDialog();
  // The installer's exit status, or nullopt if it still runs after timeoutMs.
  std::optional<int> WaitForExit(int timeoutMs);
  bool InstallerRunning() { return installer_ && installer_->Running(); }
  // Polls every 20 ms; false on time-out.
  static bool WaitUntil(const std::function<bool()>& done, int timeoutMs);

  // Saves the screen's pixels in rect as
  // <build>/test-artifacts/e2e/<test name>-<name>.png and prints the path.
  void Screenshot(const std::string& name, const QRect& rect);

  // Processes started from the installed sample's executable.
  std::vector<pid_t> LaunchedSamples() const;
  std::string installedApp() const { return installDir_ + "/Zarvek.app"; }
  // Where the installer downloads the package (its temporary folder).
  std::string downloadPath(const std::string& package) const;
  // The copy of the bundle being run.
  std::string bundle() const { return temp_->path() + "/Zarvek Installer.app"; }

  std::unique_ptr<TempDir> temp_;
  // The --install-dir of the next start; SetUp makes it <temp>/Applications.
  std::string installDir_;
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<XWindows> windows_;
  std::unique_ptr<ChildProcess> installer_;
};

}  // namespace zarvek::testing
