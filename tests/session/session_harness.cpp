#include "session_harness.h"

#include <stdlib.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/exit_code.h"
#include "install_test_support.h"
#include "report/http_post.h"
#include "session/worker_threads.h"
#include "udif_writer.h"
#include "volume_builder.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;
using installer::InstallerConfig;

QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "session_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

constexpr std::size_t kSamplePayload = 1536 * 1024;

// The installer bundle's tables, copied into a test bundle.
std::string MakeLocalisationBundle(const std::string& root) {
  const fs::path bundle = fs::path(root) / "Installer.app";
  fs::create_directories(bundle / "Contents" / "Resources");
  WriteDictPlist((bundle / "Contents" / "Info.plist").string(),
                 {{"CFBundleIdentifier", std::string("com.example.installer.test")},
                  {"CFBundleDevelopmentRegion", std::string("en")}});
  for (const char* language : {"en", "ar"}) {
    const fs::path lproj = fs::path(ZARVEK_SOURCE_DIR) / "resources" / (std::string(language) + ".lproj");
    const fs::path target = bundle / "Contents" / "Resources" / lproj.filename();
    fs::create_directories(target);
    fs::copy(lproj, target, fs::copy_options::recursive);
  }
  return bundle.string();
}

}  // namespace

void ResetExitCode() { installer::ClearInstallerExitCode(); }

SessionTest::SessionTest() {
  App();
  ResetExitCode();
  fs::create_directories(tempDir());
  localisationBundle_ = MakeLocalisationBundle(dir_.path());
  savedSettings_ = installer::platform::GetRuntimeSettings();
  ::setenv("ZARVEK_LAUNCH_MARKER", launchMarker().c_str(), 1);
}

SessionTest::~SessionTest() {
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
  window_ = ScriptedWindow();
  fs::remove_all(installDir());
  fs::remove(launchMarker());
}

void SessionTest::StartService(const std::string& package, nlohmann::json release) {
  release["package"] = package;
  if (!release.contains("number")) release["number"] = "3.1.0";
  service_ = MakerService::Start({{"releases", nlohmann::json::array({release})}});
  ASSERT_TRUE(service_);
  installer::platform::RuntimeSettings settings = savedSettings_;
  settings.caFile = service_->caFile();
  settings.tempDir = tempDir();
  settings.toolDir = BuildToolDir();
  installer::platform::SetRuntimeSettings(settings);
}

InstallerConfig SessionTest::Config() const {
  const std::string plist = dir_ / "config.plist";
  const std::string base = service_ ? service_->httpsBase() : "https://127.0.0.1:1";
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
  WriteFile(path + "/Contents/MacOS/Zarvek",
            "#!/bin/sh\necho $$ >> \"$ZARVEK_LAUNCH_MARKER\"\n", 0755);
}

std::string SessionTest::AddZip(const std::string& name) {
  const std::string stage = dir_ / ("stage-" + name);
  fs::remove_all(stage);
  MakeSampleApp(stage + "/Zarvek.app");
  const std::string zip = service_->packageDir() + "/" + name;
  EXPECT_EQ(Shell("cd " + ShellQuote(stage) + " && zip -q -y -r " + ShellQuote(zip) + " ."), 0);
  return name;
}

std::string SessionTest::AddDiskImage(const std::string& name) {
  const std::string stage = dir_ / ("stage-" + name);
  fs::remove_all(stage);
  MakeSampleApp(stage + "/Zarvek.app");
  const std::string volume = dir_ / "volume.iso";
  std::string error;
  EXPECT_TRUE(BuildHybridVolume(stage, "Zarvek", volume, error)) << error;
  EXPECT_TRUE(WriteUdif(volume, service_->packageDir() + "/" + name, UdifOptions{}, error))
      << error;
  fs::remove(volume);
  return name;
}

void SessionTest::Start(installer::SessionOptions options) {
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

bool SessionTest::RunUntil(const std::function<bool()>& done, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents();
  }
  return true;
}

bool SessionTest::RunUntilTerminated(int timeoutMs) {
  return RunUntil([this] { return terminated_; }, timeoutMs);
}

bool SessionTest::RunUntilAlerts(std::size_t count, int timeoutMs) {
  return RunUntil([this, count] { return window_.alerts.size() >= count; }, timeoutMs);
}

std::vector<std::string> SessionTest::Reports() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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
      reports.push_back("install:" + body.value("status", "") + ":" + body.value("comment", ""));
    }
  }
  return reports;
}

std::vector<std::string> ClosingRecords(const std::vector<std::string>& reports) {
  std::vector<std::string> closing;
  for (const std::string& report : reports) {
    if (report == "log:end_ins" || report == "log:ins_quit" || report.rfind("install:", 0) == 0) {
      closing.push_back(report);
    }
  }
  return closing;
}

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
  std::ifstream in(launchMarker());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void MakeInstallerBundle(const std::string& bundle, const std::string& executable,
                         const std::string& identifier, const std::string& base) {
  const fs::path contents = fs::path(bundle) / "Contents";
  const fs::path program(executable);
  fs::remove_all(bundle);
  fs::create_directories(contents / "MacOS");
  fs::create_directories(contents / "Resources");
  fs::copy_file(program, contents / "MacOS" / program.filename());
  WriteDictPlist((contents / "Info.plist").string(),
                 {{"CFBundleIdentifier", identifier},
                  {"CFBundleExecutable", program.filename().string()},
                  {"CFBundleDevelopmentRegion", std::string("en")}});
  WriteDictPlist((contents / "Resources" / "config.plist").string(),
                 {{"Environment", std::string("dev")}, {"Version", std::string("1.0.0")},
                  {"ApiHost", base}, {"PayHost", base}, {"DownloadHost", base}});
  fs::copy(fs::path(ZARVEK_SOURCE_DIR) / "resources" / "en.lproj",
           contents / "Resources" / "en.lproj", fs::copy_options::recursive);
}

}  // namespace zarvek::testing
