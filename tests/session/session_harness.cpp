#include "session_harness.h"

#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/exit_code.h"
#include "install_test_support.h"
#include "installer_bundle.h"
#include "report/http_post.h"
#include "session/worker_threads.h"
#include "udif_writer.h"
#include "volume_builder.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;
using installer::InstallerConfig;

QCoreApplication& App() {
  // QCoreApplication keeps references to argc and argv, so these are static like the one
  // application object that the tests of a process share.
  static int argc = 1;
  static char name[] = "session_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

constexpr std::size_t kSamplePayload = 1536 * 1024;

// The installer bundle's tables, in a bundle of resources alone.
std::string MakeLocalisationBundle(const std::string& root) {
  const std::string bundle = (fs::path(root) / "Installer.app").string();
  InstallerBundleOptions options;
  options.identifier = "com.example.installer.test";
  options.languages = {"en", "ar"};
  // Start() passes the session a configuration from Config(), so this bundle carries none.
  options.config = InstallerBundleOptions::Config::kNone;
  MakeInstallerBundle(bundle, options);
  return bundle;
}

}  // namespace

void ResetExitCode() { installer::ClearInstallerExitCode(); }

std::string SessionTest::targetIdentifier() {
  // The process id keeps test processes running side by side from sharing an identifier.
  return "com.example.zarvek.session-" + std::to_string(::getpid());
}

SessionTest::SessionTest() {
  App();
  ResetExitCode();
  fs::create_directories(tempDir());
  fs::create_directories(dir_ / "volumes");
  fs::create_directories(dir_ / "runtime");
  fs::permissions(dir_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  volumesDir_ = std::make_unique<ScopedEnvironment>("ZARVEK_VOLUMES_DIR", dir_ / "volumes");
  runtimeDir_ = std::make_unique<ScopedEnvironment>("XDG_RUNTIME_DIR", dir_ / "runtime");
  localisationBundle_ = MakeLocalisationBundle(dir_.path());
  // Saved before the next line, because BaseSettings() builds on this copy.
  savedSettings_ = installer::platform::GetRuntimeSettings();
  installer::platform::SetRuntimeSettings(BaseSettings());
  ::setenv("ZARVEK_LAUNCH_MARKER", launchMarker().c_str(), 1);
}

// Starts from the saved settings rather than the current ones, so a second StartService() inherits
// nothing from the first.
installer::platform::RuntimeSettings SessionTest::BaseSettings() const {
  installer::platform::RuntimeSettings settings = savedSettings_;
  settings.defaultTargetIdentifier = targetIdentifier();
  return settings;
}

SessionTest::~SessionTest() {
  // The controller goes first, while the window and the settings it was started with still exist;
  // then its workers and posts get a bounded time to finish before the settings change back.
  controller_.reset();
  installer::WaitForWorkers(std::chrono::seconds(10));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (installer::RunningBackgroundPosts() > 0 && std::chrono::steady_clock::now() < deadline) {
    RunUntil([] { return false; }, 10);
  }
  installer::platform::SetRuntimeSettings(savedSettings_);
  ::unsetenv("ZARVEK_LAUNCH_MARKER");
}

void SessionTest::NextRow() {
  ResetExitCode();
  terminated_ = false;
  terminations_ = 0;
  // Drops recorded output, queued answers and onAlert, while the window keeps its address.
  // Controller and service are left alone; the flow tests reset the controller at the end of a
  // row.
  window_ = ScriptedWindow();
  fs::remove_all(installDir());
  fs::remove(launchMarker());
}

void SessionTest::StartService(const std::string& package, nlohmann::json release,
                               nlohmann::json scenario) {
  release["package"] = package;
  if (!release.contains("number")) release["number"] = "3.1.0";
  scenario["releases"] = nlohmann::json::array({release});
  service_ = MakerService::Start(scenario);
  ASSERT_TRUE(service_);
  installer::platform::RuntimeSettings settings = BaseSettings();
  settings.caFile = service_->caFile();
  settings.tempDir = tempDir();
  settings.toolDir = BuildToolDir();
  installer::platform::SetRuntimeSettings(settings);
}

InstallerConfig SessionTest::Config() const {
  const std::string plist = dir_ / "config.plist";
  // Without a service the hosts lead to the loopback port held by refusing_.
  const std::string base = service_ ? service_->httpsBase()
                                    : "https://127.0.0.1:" + std::to_string(refusing_.port());
  WriteDictPlist(plist, {{"Environment", std::string("dev")},
                         {"Version", std::string("1.0.0")},
                         {"ApiHost", base},
                         {"PayHost", base},
                         {"DownloadHost", base}});
  InstallerConfig config;
  std::string error;
  EXPECT_TRUE(InstallerConfig::LoadFromPlist(plist, config, error)) << error;
  return config;
}

void SessionTest::MakeSampleApp(const std::string& path) const {
  BundleLayout layout;
  layout.identifier = sampleIdentifier_;
  layout.payloadBytes = kSamplePayload;
  MakeBundle(path, layout);
  // Each run appends its process id as one line, so Launches() counts runs. The marker's path
  // reaches the script through the environment variable set in the constructor.
  WriteFile(path + "/Contents/MacOS/Zarvek",
            "#!/bin/sh\necho $$ >> \"$ZARVEK_LAUNCH_MARKER\"\n", 0755);
}

std::string SessionTest::AddZip(const std::string& name) {
  const std::string stage = dir_ / ("stage-" + name);
  fs::remove_all(stage);
  MakeSampleApp(stage + "/Zarvek.app");
  const std::string zip = service_->packageDir() + "/" + name;
  // Zipping from inside the stage makes entries begin with Zarvek.app instead of the stage's path;
  // -y stores symbolic links as links.
  EXPECT_EQ(Shell("cd " + ShellQuote(stage) + " && zip -q -y -r " + ShellQuote(zip) + " ."), 0);
  return name;
}

std::string SessionTest::AddDiskImage(const std::string& name) {
  const std::string stage = dir_ / ("stage-" + name);
  fs::remove_all(stage);
  MakeSampleApp(stage + "/Zarvek.app");
  const std::string volume = dir_ / "volume.iso";
  std::string error;
  // Two steps: the stage becomes a raw volume, which WriteUdif() then wraps as the disk image to
  // serve; the raw volume is deleted afterwards.
  EXPECT_TRUE(BuildHybridVolume(stage, "Zarvek", volume, error)) << error;
  EXPECT_TRUE(WriteUdif(volume, service_->packageDir() + "/" + name, UdifOptions{}, error))
      << error;
  fs::remove(volume);
  return name;
}

void SessionTest::Start(installer::SessionOptions options) {
  StartWithoutWaiting(std::move(options));
  // The version query answers on the event loop; the session then begins
  // as the controller's construction used to begin it, alerts included.
  EXPECT_TRUE(RunUntil([this] { return !controller_->waitingForVersion() || terminated_; }))
      << "the version service did not answer";
}

void SessionTest::StartWithoutWaiting(installer::SessionOptions options) {
  options.installDirectory = installDir();
  if (!options.bundle) options.bundle = installer::platform::Bundle::bundleWithPath(localisationBundle_);
  if (!options.preferredLanguages) options.preferredLanguages = std::vector<std::string>{"en"};
  options.requestTermination = [this] {
    terminated_ = true;
    ++terminations_;
  };
  controller_ = installer::InstallerWindowController::initWithConfig(Config(), window_,
                                                                     std::move(options));
}

bool SessionTest::RunUntil(const std::function<bool()>& done, int timeoutMs,
                           std::chrono::steady_clock::duration* longestTurn) {
  QDeadlineTimer deadline(timeoutMs);
  auto last = std::chrono::steady_clock::now();
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents();
    const auto now = std::chrono::steady_clock::now();
    if (longestTurn != nullptr) *longestTurn = std::max(*longestTurn, now - last);
    last = now;
  }
  return true;
}

bool SessionTest::RunUntilTerminated(int timeoutMs) {
  return RunUntil([this] { return terminated_; }, timeoutMs);
}

bool SessionTest::RunUntilAlerts(std::size_t count, int timeoutMs) {
  return RunUntil([this, count] { return window_.alerts.size() >= count; }, timeoutMs);
}

bool SessionTest::RunUntilWorkersEnded(int timeoutMs) {
  return RunUntil(
      [] {
        if (installer::RunningWorkers() > 0) return false;
        // What the last worker posted before it ended, which may start
        // another.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // Counted again because a delivered post may have started a worker: the count is then 1
        // and RunUntil() goes round once more.
        return installer::RunningWorkers() == 0;
      },
      timeoutMs);
}

std::vector<std::string> SessionTest::Reports() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Reports are posted in the background, so the service's records are read once no post is
  // running, or after 30 seconds at the latest.
  while (installer::RunningBackgroundPosts() > 0 && std::chrono::steady_clock::now() < deadline) {
    RunUntil([] { return false; }, 10);
  }
  std::vector<std::string> reports;
  for (const nlohmann::json& record : service_->Records()) {
    const std::string endpoint = record.value("endpoint", "");
    if (endpoint == "/api/v2/device/log") {
      reports.push_back("log:" + record.value("event", ""));
    } else if (endpoint == "/api/v1/device/install") {
      const nlohmann::json body = record["payload"]["record"];
      // Status 2 with the comment "Install cancel" gives "install:2:Install cancel"; an empty
      // comment leaves "install:1:". The status must be a JSON string, since value() with a string
      // default throws on a number.
      reports.push_back("install:" + body.value("status", "") + ":" + body.value("comment", ""));
    }
  }
  return reports;
}

// Keeps order and duplicates, so a closing record sent twice fails a comparison. From
// log:ins_open, log:end_ins, install:1: the last two remain.
std::vector<std::string> ClosingRecords(const std::vector<std::string>& reports) {
  std::vector<std::string> closing;
  for (const std::string& report : reports) {
    if (report == "log:end_ins" || report == "log:ins_quit" || report.rfind("install:", 0) == 0) {
      closing.push_back(report);
    }
  }
  return closing;
}

// Does not wait for background posts, so call Reports() first. A record the service did not accept
// fails the test but is still returned.
std::vector<nlohmann::json> SessionTest::EventParams(const std::string& event) {
  std::vector<nlohmann::json> params;
  for (const nlohmann::json& record : service_->Records("/api/v2/device/log", event)) {
    EXPECT_TRUE(record.value("accepted", false)) << record.dump();
    params.push_back(record["payload"]["record"]["params"]);
  }
  return params;
}

std::vector<std::string> SessionTest::Launches() const {
  std::vector<std::string> lines;
  // Before the first launch the marker does not exist; the stream then fails to open and the list
  // is empty, which lets tests poll this.
  std::ifstream in(launchMarker());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void MakeInstallerBundle(const std::string& bundle, const std::string& executable,
                         const std::string& identifier, const std::string& base) {
  InstallerBundleOptions options;
  options.executable = executable;
  options.identifier = identifier;
  options.hosts = base;
  MakeInstallerBundle(bundle, options);
}

}  // namespace zarvek::testing
