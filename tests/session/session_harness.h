#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/installer_config.h"
#include "installer_bundle.h"
#include "maker_service.h"
#include "platform/runtime_settings.h"
#include "refusing_port.h"
#include "scoped_environment.h"
#include "scripted_window.h"
#include "session/installer_window_controller.h"
#include "temp_dir.h"

namespace zarvek::testing {

// One install session against the reference maker service, with the real
// tools, a private temporary folder and install folder, its own volumes and
// runtime folders, the installer's own English and Arabic tables, and a
// scripted window. The event loop is the test's: RunUntil spins it.
//
// The target application is this test's alone: the sample it makes carries
// targetIdentifier(), and a fresh installation looks for running copies of
// that identifier (the runtime settings' default), never of the product's,
// so that a copy of the application running anywhere on the machine changes
// nothing here and is never ended.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest();
  ~SessionTest() override;

  // Starts the service with one release serving `package` (a file added
  // with AddZip/AddDiskImage) plus the given extra release members, and the
  // given further scenario members (service/README.md, "Config").
  void StartService(const std::string& package, nlohmann::json release = nlohmann::json::object(),
                    nlohmann::json scenario = nlohmann::json::object());
  // The installer's configuration: the "dev" environment on the service.
  installer::InstallerConfig Config() const;

  // The sample application bundle (identifier sampleIdentifier_, 1.5 MiB)
  // whose executable appends its process id to launchMarker() when started.
  void MakeSampleApp(const std::string& path) const;
  // Packages of the sample app in the service's package folder.
  std::string AddZip(const std::string& name = "Zarvek.zip");
  std::string AddDiskImage(const std::string& name = "Zarvek.dmg");

  // Before each row of a table: exit code 0, a fresh window, no install
  // folder, no launches recorded.
  void NextRow();

  // Constructs the controller and runs the event loop until its version
  // query has answered and the session has begun (or ended).
  void Start(installer::SessionOptions options = {});
  // Constructs the controller and returns while its version query may still
  // be under way.
  void StartWithoutWaiting(installer::SessionOptions options = {});
  // Spins the event loop until done() or the time is up; false on time-out.
  // With longestTurn, also the longest time between two turns of the loop
  // (how long anything on the main thread held it).
  bool RunUntil(const std::function<bool()>& done, int timeoutMs = 60000,
                std::chrono::steady_clock::duration* longestTurn = nullptr);
  // Until the session asked for termination.
  bool RunUntilTerminated(int timeoutMs = 60000);
  // Until the window has shown `count` alerts.
  bool RunUntilAlerts(std::size_t count, int timeoutMs = 60000);
  // Until no worker of the session runs and what they posted has been
  // handled: the moment by which anything the attempt still had to do
  // (an alert, a retry, a launch) would have happened.
  bool RunUntilWorkersEnded(int timeoutMs = 60000);

  // Waits for the background posts, then lists the session's records as
  // "log:<event>" and "install:<status>:<comment>" in arrival order.
  std::vector<std::string> Reports();
  // The params object of every stored record of this event.
  std::vector<nlohmann::json> EventParams(const std::string& event);

  std::string installDir() const { return dir_ / "Applications"; }
  std::string installedApp() const { return installDir() + "/Zarvek.app"; }
  std::string tempDir() const { return dir_ / "tmp"; }
  std::string launchMarker() const { return dir_ / "launched.txt"; }
  // The target's identifier in this test process: the sample's, and the
  // default a fresh installation looks for.
  static std::string targetIdentifier();
  // Process ids the launched sample app wrote (one line per start).
  std::vector<std::string> Launches() const;

  TempDir dir_;
  // A loopback port that refuses every connection, for hosts that must not
  // answer.
  RefusingPort refusing_;
  ScriptedWindow window_;
  std::unique_ptr<MakerService> service_;
  std::unique_ptr<installer::InstallerWindowController> controller_;
  std::string sampleIdentifier_ = targetIdentifier();
  bool terminated_ = false;
  int terminations_ = 0;

 private:
  // The settings every test starts from: the saved ones with this test's
  // default target identifier.
  installer::platform::RuntimeSettings BaseSettings() const;

  std::string localisationBundle_;
  installer::platform::RuntimeSettings savedSettings_;
  // The disk-image tool's volumes and the process locks go in this test's
  // folder, not the machine-wide ones.
  std::unique_ptr<ScopedEnvironment> volumesDir_;
  std::unique_ptr<ScopedEnvironment> runtimeDir_;
};

// The records a session sends synchronously as it ends ("end_ins",
// "ins_quit", the install record), in order: background records may
// arrive at any point among them.
std::vector<std::string> ClosingRecords(const std::vector<std::string>& reports);

// The exit-code store is process-wide: every test starts from 0.
void ResetExitCode();

// The installer executable in a bundle of its own at `bundle` (replacing
// what is there): Info.plist with `identifier`, the English tables, and a
// config.plist of the "dev" environment whose hosts are all `base`
// (MakeInstallerBundle of installer_bundle.h with these options).
void MakeInstallerBundle(const std::string& bundle, const std::string& executable,
                         const std::string& identifier, const std::string& base);

}  // namespace zarvek::testing
