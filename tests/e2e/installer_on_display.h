#pragma once

// The assembled installer bundle as a person meets it: its executable runs
// as a child on a virtual display (Xvfb), its windows are found by process
// id, looked at and closed as a window manager would, and what it installs
// and opens is checked and ended. Each test gets a copy of the bundle whose
// config.plist names the test's maker service and whose identifier is the
// test process's own, a target application identifier of its own (the sample
// it serves carries it, and a fresh installation looks for running copies of
// it), a port that refuses connections, and a fresh folder for the install,
// the temporary files and the screenshots' names.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bundle_identity.h"
#include "child_process.h"
#include "platform/strings_table.h"
#include "refusing_port.h"
#include "temp_dir.h"
#include "virtual_display.h"
#include "x_windows.h"

namespace zarvek::testing {

// Which assembled bundle a test runs: the product, or the test build whose
// alerts ZARVEK_ALERT_LOG / ZARVEK_ALERT_ANSWERS answer and whose target
// identifier ZARVEK_TARGET_IDENTIFIER names (src/app). Only the test build
// can be kept from looking for the machine's copies of the application.
enum class InstallerBuild { kProduct, kTestHooks };

class InstallerOnDisplay : public ::testing::Test {
 protected:
  // Skips without Xvfb. Starts the display and the root watch.
  void SetUp() override;
  // Ends the installer if it still runs and every sample it opened.
  void TearDown() override;

  // Copies the assembled bundle of `build` pointed at host, with the
  // identifier installerIdentifier(), and starts its executable with
  // --install-dir installDir_ (and --ca-file caFile when given), in English,
  // with ZARVEK_TARGET_IDENTIFIER=targetIdentifier(), without
  // ZARVEK_ALERT_LOG / ZARVEK_ALERT_ANSWERS unless env ("NAME=value", added
  // last) gives them.
  void StartInstaller(const std::string& host, const std::string& caFile,
                      const std::vector<std::string>& env = {},
                      InstallerBuild build = InstallerBuild::kTestHooks);
  // The bundle identifier of this test process's installer copies.
  static std::string installerIdentifier();
  // The identifier of this test process's copies of the target application.
  static std::string targetIdentifier();
  // An HTTPS base URL on which every connection is refused.
  std::string refusingHost() const {
    return "https://127.0.0.1:" + std::to_string(refusing_.port());
  }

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
  // The English texts of that copy (en.lproj/Localizable.strings), to
  // compare with what its alerts showed; a test failure when unreadable.
  installer::platform::StringsTable EnglishTexts() const;

  RefusingPort refusing_;
  std::unique_ptr<TempDir> temp_;
  // The --install-dir of the next start; SetUp makes it <temp>/Applications.
  std::string installDir_;
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<XWindows> windows_;
  std::unique_ptr<ChildProcess> installer_;
  // Taken by StartInstaller just before the installer's process is started.
  std::chrono::steady_clock::time_point installerStarted_;
};

// The lines of a JSON-lines file (the test build's alert log), each parsed;
// a line that is not JSON becomes a discarded value.
std::vector<nlohmann::json> JsonLines(const std::string& path);

}  // namespace zarvek::testing
