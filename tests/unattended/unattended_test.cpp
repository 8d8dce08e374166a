// Unattended runs of the real installer: every question answered by a flag,
// exit codes, the outcome line, progress on standard error, the installed
// tree and what the service heard. No display at all.
#include <signal.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle_identity.h"
#include "crafted_zip.h"
#include "hanging_display.h"
#include "install_test_support.h"
#include "platform/plist_file.h"
#include "platform/running_application.h"
#include "sample_copy.h"
#include "session_harness.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kTimeoutMs = 120000;

enum class Situation {
  kFresh,
  kInstalled,          // an older copy is installed
  kRunningPolite,      // installed, and a copy runs that quits when asked
  kRunningStubborn,    // installed, and a copy runs that ignores the request
  kMissingThenThere,   // the package answers 404 for the first run's three attempts
  kMissing,            // the package answers 404 always
  kCorrupt,            // the package arrives damaged
  kVersionFails,       // the version API answers 500
};

struct Result {
  int exitCode = -1;
  std::string out;
  std::string err;
};

class UnattendedTest : public SessionTest {
 protected:
  UnattendedTest() { fs::create_directories(dir_ / "runtime"); }
  ~UnattendedTest() override { copies_.clear(); }

  std::string bundle() const { return dir_ / "Zarvek Installer.app"; }

  // The installer in a bundle of its own whose config.plist names the
  // service; an identifier of this test alone.
  void MakeInstallerBundle() {
    zarvek::testing::MakeInstallerBundle(bundle(), INSTALLER_PATH,
                                         "com.example.zarvekinstaller.silent-" + std::to_string(::getpid()),
                                         service_->httpsBase());
  }

  // The sample's real package under the served name.
  void ServeSample(const std::string& served) {
    const std::string source = std::string(ZARVEK_SAMPLE_PACKAGES) + "/" +
                               (served == "Zarvek.dmg" ? "Zarvek.dmg" : "Zarvek.zip");
    fs::copy_file(source, service_->packageDir() + "/" + served,
                  fs::copy_options::overwrite_existing);
  }

  // The sample's real ZIP package, its bundle carrying this test's target
  // identifier: what the run launches is then this test's alone.
  void ServeOwnSample() {
    std::string error;
    ASSERT_TRUE(RepackageWithIdentifier(std::string(ZARVEK_SAMPLE_PACKAGES) + "/Zarvek.zip",
                                        service_->packageDir() + "/Zarvek.zip",
                                        dir_ / "own-sample", targetIdentifier(), error))
        << error;
  }

  std::string executable() const {
    return bundle() + "/Contents/MacOS/" + fs::path(INSTALLER_PATH).filename().string();
  }

  // The installer's executable with exactly these arguments and this
  // environment, in `folder` (empty: this process's folder).
  Result RunExactly(const QStringList& arguments, const QProcessEnvironment& env,
                    const std::string& folder = "") {
    QProcess process;
    process.setProcessEnvironment(env);
    if (!folder.empty()) process.setWorkingDirectory(QString::fromStdString(folder));
    process.start(QString::fromStdString(executable()), arguments);
    EXPECT_TRUE(process.waitForStarted());
    return Finish(&process);
  }

  QProcess* Launch(const std::vector<std::string>& flags) {
    auto process = std::make_unique<QProcess>();
    if (!workingDirectory_.empty()) {
      process->setWorkingDirectory(QString::fromStdString(workingDirectory_));
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("TMPDIR", QString::fromStdString(tempDir()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(dir_ / "runtime"));
    env.insert("ZARVEK_VOLUMES_DIR", QString::fromStdString(dir_ / "volumes"));
    // A fresh installation looks for running copies of this test's own
    // target identifier (the test build's setting), not of the product's.
    env.insert("ZARVEK_TARGET_IDENTIFIER", QString::fromStdString(targetIdentifier()));
    // A launched sample has no display either; it shows that it started by
    // saving a picture of its window.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("ZARVEK_SAMPLE_SCREENSHOT", QString::fromStdString(dir_ / "sample.png"));
    for (const auto& [name, value] : extraEnvironment_) env.insert(name, value);
    process->setProcessEnvironment(env);
    QStringList arguments = {"--silent", "--install-dir", QString::fromStdString(installDir()),
                             "--ca-file", QString::fromStdString(service_->caFile())};
    for (const std::string& flag : flags) arguments << QString::fromStdString(flag);
    process->start(QString::fromStdString(executable()), arguments);
    EXPECT_TRUE(process->waitForStarted());
    processes_.push_back(std::move(process));
    return processes_.back().get();
  }

  Result Finish(QProcess* process) {
    Result result;
    EXPECT_TRUE(process->waitForFinished(kTimeoutMs));
    result.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    result.out = process->readAllStandardOutput().toStdString();
    result.err = process->readAllStandardError().toStdString();
    return result;
  }

  Result Run(const std::vector<std::string>& flags) { return Finish(Launch(flags)); }

  void Prepare(Situation situation, const std::string& package) {
    ServeSample(package);
    MakeInstallerBundle();
    const std::string dl = "/dl/" + package;
    switch (situation) {
      case Situation::kRunningPolite:
      case Situation::kRunningStubborn: {
        fs::remove_all(dir_ / "Running.app");
        // The running copy and the installed one carry this test's own
        // identifier: the copies the run may end are this test's alone.
        const std::string running =
            MakeSampleBundle(dir_.path(), "Running.app", sampleIdentifier_);
        copies_.push_back(std::make_unique<SampleCopy>(
            running + "/Contents/MacOS/Sample",
            situation == Situation::kRunningPolite ? "polite" : "stubborn"));
        ASSERT_TRUE(copies_.back()->WaitReady());
        [[fallthrough]];
      }
      case Situation::kInstalled:
        MakeSampleApp(installedApp());
        WriteFile(installedApp() + "/Contents/Resources/old-only.txt", "old");
        break;
      case Situation::kMissingThenThere:
        ASSERT_TRUE(service_->Control(
            "fault", {{"path", dl}, {"fault", "status"}, {"code", 404}, {"count", 3}}));
        break;
      case Situation::kMissing:
        ASSERT_TRUE(service_->Control("fault", {{"path", dl}, {"fault", "status"}, {"code", 404}}));
        break;
      case Situation::kCorrupt:
        ASSERT_TRUE(service_->Control("fault", {{"path", dl}, {"fault", "corrupt"}}));
        break;
      case Situation::kFresh:
      case Situation::kVersionFails:
        break;
    }
  }

  // The installed bundle is the sample from the package (not the old copy).
  bool NewCopyInstalled() const {
    auto read = installer::platform::ReadPlistFile(installedApp() + "/Contents/Info.plist");
    return read.root &&
           installer::platform::DictString(read.root.get(), "ZarvekChannel").value_or("") ==
               "official" &&
           fs::is_symlink(installedApp() + "/Contents/Resources/Current") &&
           !fs::exists(installedApp() + "/Contents/Resources/old-only.txt");
  }

  // Copies of this test's sample running from the install folder; ended
  // here.
  std::size_t EndLaunchedSamples() {
    std::size_t found = 0;
    for (const auto& app :
         installer::platform::RunningApplication::runningApplicationsWithBundleIdentifier(
             targetIdentifier())) {
      if (app.bundlePath() != installedApp()) continue;
      ++found;
      app.forceTerminate();
    }
    return found;
  }

  // An earlier installation of this test's own identifier: the copies the
  // run looks for are then this test's, not any other program's.
  void InstallOwnEarlierCopy(const std::string& name, const std::string& folder = "") {
    const std::string into = folder.empty() ? installDir() : folder;
    fs::remove_all(into);
    BundleLayout layout;
    layout.identifier = "com.example.zarvek." + name + "-" + std::to_string(::getpid());
    MakeBundle(into + "/Zarvek.app", layout);
  }

  std::vector<std::unique_ptr<QProcess>> processes_;
  std::vector<std::unique_ptr<SampleCopy>> copies_;
  // Where Launch starts the installer (empty: this process's folder).
  std::string workingDirectory_;
  // Set in the environment of every installer Launch starts.
  std::vector<std::pair<QString, QString>> extraEnvironment_;
};

// Flags × situations: exit code, outcome line, the installed tree and the
// records the service stored.
TEST_F(UnattendedTest, FlagsAndSituations) {
  struct Case {
    const char* name;
    Situation situation;
    const char* package;
    std::vector<std::string> flags;
    int exitCode;
    std::string outcome;             // the whole outcome line (without its LF)
    std::string errorPart;           // standard error holds this; empty: it is empty
    bool newCopy;                    // the package's app is installed afterwards
    std::vector<std::string> closing;  // the closing records, in order
  };
  const std::string installed = "installed (exit 3): " + installedApp() + " version 1.0.0";
  const std::string versionFailure =
      "Failed to fetch download info from version API: HTTP 500";
  const std::vector<Case> cases = {
      {"fresh zip", Situation::kFresh, "Zarvek.zip", {"--no-launch"}, 3, installed,
       "progress 90%\nprogress 100%\n", true, {"log:end_ins", "install:1:"}},
      {"fresh disk image", Situation::kFresh, "Zarvek.dmg", {"--no-launch"}, 3, installed,
       "progress 90%\nprogress 100%\n", true, {"log:end_ins", "install:1:"}},
      {"fresh bundle", Situation::kFresh, "Zarvek.app", {"--no-launch"}, 3, installed,
       "progress 90%\nprogress 100%\n", true, {"log:end_ins", "install:1:"}},
      {"installed, reinstall by default", Situation::kInstalled, "Zarvek.zip", {"--no-launch"}, 3,
       installed, "progress 90%\nprogress 100%\n", true, {"log:end_ins", "install:1:"}},
      {"installed, open without launching opens nothing", Situation::kInstalled, "Zarvek.zip",
       {"--if-installed=open", "--no-launch"}, 4,
       "failed (exit 4): " + installedApp() +
           ": The installed application was not opened (--no-launch).",
       "", false, {}},
      {"installed, cancel", Situation::kInstalled, "Zarvek.zip", {"--if-installed", "cancel"}, 1,
       "cancelled (exit 1)", "", false, {"log:ins_quit", "install:2:Install cancel"}},
      {"running, cancel by default", Situation::kRunningPolite, "Zarvek.zip", {"--no-launch"}, 1,
       "cancelled (exit 1): The application is running; installation cancelled.", "", false,
       {"log:ins_quit", "install:2:Install cancel"}},
      {"running, quit", Situation::kRunningPolite, "Zarvek.zip",
       {"--if-running=quit", "--no-launch"}, 3, installed, "progress 90%\nprogress 100%\n", true,
       {"log:end_ins", "install:1:"}},
      {"running and ignoring the request, quit", Situation::kRunningStubborn, "Zarvek.zip",
       {"--if-running=quit", "--no-launch"}, 3, installed, "progress 90%\nprogress 100%\n", true,
       {"log:end_ins", "install:1:"}},
      {"404, then a retry works", Situation::kMissingThenThere, "Zarvek.zip",
       {"--retries", "1", "--no-launch"}, 3, installed,
       "HTTP 404; trying again (0 retries left)\nretrying in 1 s (1 of 1)\n", true,
       {"log:end_ins", "install:2:HTTP 404", "log:end_ins"}},
      {"404 without retries", Situation::kMissing, "Zarvek.zip", {"--no-launch"}, 4,
       "failed (exit 4): HTTP 404", "progress 0%\n", false, {"log:end_ins", "install:2:HTTP 404"}},
      {"404 with retries spent", Situation::kMissing, "Zarvek.zip", {"--retries=2"}, 4,
       "failed (exit 4): HTTP 404",
       "HTTP 404; trying again (1 retry left)\nretrying in 1 s (1 of 2)\n"
       "HTTP 404; trying again (0 retries left)\nretrying in 2 s (2 of 2)\n",
       false, {"log:end_ins", "install:2:HTTP 404", "log:end_ins", "log:end_ins"}},
      {"damaged package", Situation::kCorrupt, "Zarvek.zip", {}, 4,
       "failed (exit 4): Package MD5 mismatch.", "progress 90%\n", false,
       {"log:end_ins", "install:2:Package MD5 mismatch."}},
      {"version query fails", Situation::kVersionFails, "Zarvek.zip", {}, 4,
       "failed (exit 4): " + versionFailure, "progress 0%\n", false,
       {"log:end_ins", "install:2:" + versionFailure}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    copies_.clear();
    fs::remove_all(installDir());
    nlohmann::json release = nlohmann::json::object();
    if (c.situation == Situation::kVersionFails) release = {{"mode", "http_error"}};
    release["number"] = "1.0.0";
    StartService(c.package, release);
    Prepare(c.situation, c.package);
    const Result result = Run(c.flags);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
    EXPECT_EQ(result.out, c.outcome + "\n");
    if (c.errorPart.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_NE(result.err.find(c.errorPart), std::string::npos) << result.err;
    }
    EXPECT_EQ(NewCopyInstalled(), c.newCopy);
    if (c.situation == Situation::kInstalled && !c.newCopy) {
      EXPECT_TRUE(fs::exists(installedApp() + "/Contents/Resources/old-only.txt"));
    }
    if (c.situation == Situation::kRunningPolite || c.situation == Situation::kRunningStubborn) {
      // Quitting ends the copy; cancelling leaves it running.
      EXPECT_EQ(copies_.back()->Ping(), c.exitCode != 3);
    }
    EXPECT_EQ(ClosingRecords(Reports()), c.closing);
    const std::vector<std::string> reports = Reports();
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "log:ins_open"), 1);
  }
}

// A clear-text link without a digest may not be used at all: it is refused
// before any package request, and as no network failure --retries does not
// ask for it again.
TEST_F(UnattendedTest, ClearTextLinkWithoutDigestIsRefusedOnce) {
  StartService("Zarvek.zip", {{"number", "1.0.0"}});
  Prepare(Situation::kFresh, "Zarvek.zip");
  const nlohmann::json data = {{"full_download_link", service_->httpBase() + "/dl/Zarvek.zip"},
                               {"hash", ""}};
  const nlohmann::json release = {{"number", "1.0.0"}, {"sha256", false}, {"data", data}};
  ASSERT_TRUE(service_->Control("config", {{"releases", nlohmann::json::array({release})}}));
  const std::string refusal =
      "The package link is not secure (HTTP) and no digest was given to check it.";
  const Result result = Run({"--retries=2", "--no-launch"});
  EXPECT_EQ(result.exitCode, 4) << result.err;
  EXPECT_EQ(result.out, "failed (exit 4): " + refusal + "\n");
  EXPECT_TRUE(service_->Records("/dl/Zarvek.zip").empty());
  EXPECT_FALSE(fs::exists(installedApp()));
  EXPECT_EQ(ClosingRecords(Reports()),
            (std::vector<std::string>{"log:end_ins", "install:2:" + refusal}));
}

// The same run with --json: one object on standard output; and a run that
// launches the application at the end.
TEST_F(UnattendedTest, JsonOutcomeAndLaunch) {
  StartService("Zarvek.zip", {{"number", "1.0.0"}});
  Prepare(Situation::kFresh, "Zarvek.zip");
  ServeOwnSample();
  const Result result = Run({"--json"});
  EXPECT_EQ(result.exitCode, 3) << result.err;
  const nlohmann::json outcome = nlohmann::json::parse(result.out, nullptr, false);
  ASSERT_TRUE(outcome.is_object()) << result.out;
  EXPECT_EQ(outcome, (nlohmann::json{{"exitCode", 3},
                                     {"outcome", "installed"},
                                     {"installedPath", installedApp()},
                                     {"version", "1.0.0"},
                                     {"error", ""},
                                     {"launched", true},
                                     {"launchError", ""}}));
  EXPECT_TRUE(RunUntil([this] { return fs::exists(dir_ / "sample.png"); }, 60000));
  EndLaunchedSamples();
}

// --if-installed=open reports "opened" only when the existing installation
// was started; what cannot be started, or is not to be, fails the run with
// the reason.
TEST_F(UnattendedTest, OpenedOnlyWhatWasStarted) {
  enum class Existing { kBundle, kPlainFile, kEmptyFolder, kNoExecutable };
  struct Case {
    const char* name;
    Existing existing;
    std::vector<std::string> flags;
    int exitCode;
    const char* outcome;
    bool launched;
    const char* errorPart;
  };
  const std::vector<std::string> open = {"--json", "--if-installed=open"};
  const std::vector<std::string> openNoLaunch = {"--json", "--if-installed=open", "--no-launch"};
  const Case cases[] = {
      {"a bundle", Existing::kBundle, open, 3, "opened", true, ""},
      {"a plain file", Existing::kPlainFile, open, 4, "failed", false,
       "The installed application could not be opened: "},
      {"an empty folder", Existing::kEmptyFolder, open, 4, "failed", false,
       "The installed application could not be opened: "},
      {"a bundle without its executable", Existing::kNoExecutable, open, 4, "failed", false,
       "The installed application could not be opened: The application's executable is missing"},
      {"a bundle, --no-launch", Existing::kBundle, openNoLaunch, 4, "failed", false,
       "The installed application was not opened (--no-launch)."},
  };
  StartService("Zarvek.zip", {{"number", "1.0.0"}});
  Prepare(Situation::kFresh, "Zarvek.zip");
  const std::string started = dir_ / "opened-marker";
  BundleLayout layout;
  layout.identifier = "com.example.zarvek.opened-" + std::to_string(::getpid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(installDir());
    fs::remove(started);
    fs::create_directories(installDir());
    switch (c.existing) {
      case Existing::kBundle:
      case Existing::kNoExecutable:
        MakeBundle(installedApp(), layout);
        WriteFile(installedApp() + "/Contents/MacOS/Zarvek",
                  "#!/bin/sh\necho started > " + ShellQuote(started) + "\n", 0755);
        if (c.existing == Existing::kNoExecutable) {
          fs::remove(installedApp() + "/Contents/MacOS/Zarvek");
        }
        break;
      case Existing::kPlainFile: WriteFile(installedApp(), "not a bundle"); break;
      case Existing::kEmptyFolder: fs::create_directories(installedApp()); break;
    }
    const Result result = Run(c.flags);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
    const nlohmann::json outcome = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_TRUE(outcome.is_object()) << result.out;
    EXPECT_EQ(outcome.value("exitCode", -1), c.exitCode);
    EXPECT_EQ(outcome.value("outcome", ""), c.outcome);
    EXPECT_EQ(outcome.value("launched", !c.launched), c.launched);
    EXPECT_EQ(outcome.value("installedPath", ""), installedApp());
    const std::string error = outcome.value("error", "");
    EXPECT_EQ(error.rfind(c.errorPart, 0), 0u) << error;
    EXPECT_EQ(error.empty(), std::string(c.errorPart).empty()) << error;
    if (c.launched) {
      EXPECT_TRUE(RunUntil([&started] { return fs::exists(started); }, 30000));
    }
  }
  EXPECT_TRUE(service_->Records("/dl/Zarvek.zip").empty());
}

// An installation whose launch fails is still installed (exit 3); the
// outcome says that it was not launched and why.
TEST_F(UnattendedTest, InstalledButNotLaunched) {
  StartService("Zarvek.zip", {{"number", "1.0.0"}});
  MakeInstallerBundle();
  const std::string stage = dir_ / "stage-without-executable";
  BundleLayout layout;
  layout.identifier = "com.example.zarvek.unlaunchable-" + std::to_string(::getpid());
  layout.payloadBytes = 1536 * 1024;  // past the smallest package accepted
  MakeBundle(stage + "/Zarvek.app", layout);
  fs::remove(stage + "/Zarvek.app/Contents/MacOS/Zarvek");
  ASSERT_EQ(Shell("cd " + ShellQuote(stage) + " && zip -q -y -r " +
                  ShellQuote(service_->packageDir() + "/Zarvek.zip") + " ."),
            0);
  const std::string missing = "The application's executable is missing: ";
  struct Case {
    bool json;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.json ? "json" : "text");
    InstallOwnEarlierCopy("unlaunchable");
    const Result result = Run(c.json ? std::vector<std::string>{"--json"}
                                     : std::vector<std::string>{});
    EXPECT_EQ(result.exitCode, 3) << result.out << result.err;
    EXPECT_TRUE(fs::exists(installedApp() + "/Contents/Info.plist"));
    if (!c.json) {
      EXPECT_EQ(result.out.rfind("installed (exit 3): " + installedApp() +
                                     " version 1.0.0; not launched: " + missing,
                                 0),
                0u)
          << result.out;
      continue;
    }
    const nlohmann::json outcome = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_TRUE(outcome.is_object()) << result.out;
    EXPECT_EQ(outcome.value("outcome", ""), "installed");
    EXPECT_EQ(outcome.value("launched", true), false);
    EXPECT_EQ(outcome.value("launchError", "").rfind(missing, 0), 0u) << result.out;
    EXPECT_EQ(outcome.value("error", "?"), "");
  }
}

// A failure text chosen by the server (here a ZIP entry's name with invalid
// UTF-8, a terminal escape, CR and LF) reaches the JSON outcome as valid
// UTF-8, the outcome line with its control characters written out, and the
// service's install record and event log, which accept it.
TEST_F(UnattendedTest, ServerTextIsMadeSafe) {
  StartService("Zarvek.zip", {{"number", "1.0.0"}});
  MakeInstallerBundle();
  zarvek::tools::testing::ZipBytes zip;
  // Past the smallest package the installer accepts.
  zip.AddStored("Zarvek.app/Contents/Resources/payload.bin", std::string(1200 * 1024, 'x'));
  zip.AddStored("../caf\xe9\x1b[2J\r\nowned.txt", "x");
  zip.WriteTo(service_->packageDir() + "/Zarvek.zip");
  const std::string replacement = "\xef\xbf\xbd";
  for (const bool json : {true, false}) {
    SCOPED_TRACE(json ? "json" : "text");
    InstallOwnEarlierCopy("server-text");
    const Result result = Run(json ? std::vector<std::string>{"--json", "--no-launch"}
                                   : std::vector<std::string>{"--no-launch"});
    EXPECT_EQ(result.exitCode, 4) << result.out << result.err;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
    if (json) {
      const nlohmann::json outcome = nlohmann::json::parse(result.out, nullptr, false);
      ASSERT_TRUE(outcome.is_object()) << result.out;
      EXPECT_EQ(outcome.value("outcome", ""), "failed");
      EXPECT_NE(outcome.value("error", "").find("caf" + replacement + "\x1b[2J\r\nowned"),
                std::string::npos)
          << result.out;
    } else {
      EXPECT_EQ(result.out.find_first_of("\x1b\r"), std::string::npos) << result.out;
      EXPECT_NE(result.out.find("caf" + replacement + "\\x1b[2J\\r\\nowned"), std::string::npos)
          << result.out;
    }
  }
  const std::vector<nlohmann::json> installs = service_->Records("/api/v1/device/install");
  ASSERT_EQ(installs.size(), 2u);
  for (const nlohmann::json& record : installs) {
    EXPECT_TRUE(record.value("accepted", false)) << record.dump();
    EXPECT_NE(record["payload"]["record"].value("comment", "").find("caf" + replacement),
              std::string::npos)
        << record.dump();
  }
  const std::vector<nlohmann::json> logs = service_->Records("/api/v2/device/log");
  std::size_t ends = 0;
  for (const nlohmann::json& record : logs) {
    EXPECT_TRUE(record.value("accepted", false)) << record.dump();
    if (record.value("event", "") != "end_ins") continue;
    ++ends;
    EXPECT_NE(record["payload"]["recordText"].get<std::string>().find("caf" + replacement),
              std::string::npos);
  }
  EXPECT_EQ(ends, 2u);
}

// Bad input ends with a usage error that names it, before anything is asked
// of the service.
TEST_F(UnattendedTest, UsageErrors) {
  StartService("Zarvek.zip");
  Prepare(Situation::kFresh, "Zarvek.zip");
  WriteFile(dir_ / "a-file", "not a folder");
  struct Case {
    std::vector<std::string> flags;
    std::string problem;  // the whole text the run must name
  };
  const Case cases[] = {
      {{"--bogus"}, "Unknown option 'bogus'."},
      {{"--if-installed=maybe"}, "Invalid value 'maybe' of --if-installed: use reinstall, open or cancel."},
      {{"--if-running=kill"}, "Invalid value 'kill' of --if-running: use quit or cancel."},
      {{"--retries", "-1"}, "Invalid value '-1' of --retries: use a whole number from 0."},
      {{"--retries", "two"}, "Invalid value 'two' of --retries: use a whole number from 0."},
      {{"--install-dir", dir_ / "a-file"},
       "The install folder '" + (dir_ / "a-file") + "' exists and is not a folder."},
      {{"stray"}, "Unexpected argument 'stray'."},
  };
  for (const Case& c : cases) {
    for (const bool json : {false, true}) {
      SCOPED_TRACE(c.problem + (json ? " (--json)" : ""));
      std::vector<std::string> flags = c.flags;
      if (json) flags.insert(flags.begin(), "--json");
      const Result result = Run(flags);
      EXPECT_EQ(result.exitCode, 4);
      // One line naming the problem, not the whole help.
      EXPECT_EQ(result.err, c.problem + " Try --help.\n");
      if (!json) {
        EXPECT_EQ(result.out, "");
        continue;
      }
      const auto outcome = nlohmann::json::parse(result.out, nullptr, false);
      ASSERT_TRUE(outcome.is_object()) << result.out;
      EXPECT_EQ(outcome.value("outcome", ""), "failed");
      EXPECT_EQ(outcome.value("exitCode", -1), 4);
      EXPECT_EQ(outcome.value("error", ""), c.problem);
    }
  }
  // Policy flags belong to unattended runs.
  QProcess plain;
  plain.start(QString::fromStdString(INSTALLER_PATH), {"--if-installed=open"});
  ASSERT_TRUE(plain.waitForFinished(kTimeoutMs));
  EXPECT_EQ(plain.exitCode(), 4);
  EXPECT_NE(plain.readAllStandardError().toStdString().find("needs --silent"), std::string::npos);
  EXPECT_TRUE(service_->Records().empty());
}

// A windowed run without a usable display says so and ends with 4 before
// any request, instead of Qt's fatal error.
TEST_F(UnattendedTest, WindowedRunWithoutDisplayEndsWithFour) {
  StartService("Zarvek.zip", {{"number", "1.0.0"}});
  Prepare(Situation::kFresh, "Zarvek.zip");
  HangingDisplay hanging;
  ASSERT_FALSE(hanging.name().empty());
  struct Case {
    const char* name;
    std::vector<std::pair<QString, QString>> set;
    double leastSeconds;
  };
  const Case cases[] = {
      {"nothing named", {}, 0},
      {"xcb with only a Wayland display", {{"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", "w"}}, 0},
      {"an X display nobody serves", {{"DISPLAY", "unix:7999"}}, 0},
      {"an X display that never answers",
       {{"DISPLAY", QString::fromStdString(hanging.name())}}, 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
    env.insert("TMPDIR", QString::fromStdString(tempDir()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(dir_ / "runtime"));
    for (const auto& [name, value] : c.set) env.insert(name, value);
    const auto start = std::chrono::steady_clock::now();
    const Result result = RunExactly(
        {"--install-dir", QString::fromStdString(installDir()), "--ca-file",
         QString::fromStdString(service_->caFile())},
        env);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result.exitCode, 4) << result.err;
    EXPECT_EQ(result.err,
              "No display: run with --silent for an installation without a window.\n");
    EXPECT_GE(seconds, c.leastSeconds);
  }
  EXPECT_TRUE(service_->Records().empty());
}

// The install folder is made absolute from the installer's own folder: the
// launched application (which starts in "/") is the one installed, and a
// name starting with "-" is a folder like any other.
TEST_F(UnattendedTest, RelativeInstallFolderIsMadeAbsolute) {
  StartService("Zarvek.zip", {{"number", "1.0.0"}});
  MakeInstallerBundle();
  const std::string started = dir_ / "relative-started";
  const std::string stage = dir_ / "stage-relative";
  BundleLayout layout;
  layout.identifier = "com.example.zarvek.relative-" + std::to_string(::getpid());
  layout.payloadBytes = 1536 * 1024;  // past the smallest package accepted
  MakeBundle(stage + "/Zarvek.app", layout);
  WriteFile(stage + "/Zarvek.app/Contents/MacOS/Zarvek",
            "#!/bin/sh\necho started > " + ShellQuote(started) + "\n", 0755);
  ASSERT_EQ(Shell("cd " + ShellQuote(stage) + " && zip -q -y -r " +
                  ShellQuote(service_->packageDir() + "/Zarvek.zip") + " ."),
            0);
  fs::create_directories(dir_ / "cwd");
  workingDirectory_ = dir_ / "cwd";
  struct Case {
    const char* given;
    std::string absolute;
  };
  const Case cases[] = {
      {"apps", dir_ / "cwd/apps"},
      {"./a/../apps-b/", dir_ / "cwd/apps-b"},
      {"-dash", dir_ / "cwd/-dash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    fs::remove(started);
    InstallOwnEarlierCopy("relative", c.absolute);
    const Result result = Run({"--json", std::string("--install-dir=") + c.given});
    EXPECT_EQ(result.exitCode, 3) << result.out << result.err;
    const nlohmann::json outcome = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_TRUE(outcome.is_object()) << result.out;
    EXPECT_EQ(outcome.value("installedPath", ""), c.absolute + "/Zarvek.app");
    EXPECT_EQ(outcome.value("launched", false), true) << result.out;
    EXPECT_TRUE(fs::exists(c.absolute + "/Zarvek.app/Contents/Info.plist"));
    EXPECT_TRUE(RunUntil([&started] { return fs::exists(started); }, 30000));
  }
}

// An install folder that is not valid UTF-8 is refused, not mended, before
// any request.
TEST_F(UnattendedTest, InstallFolderThatIsNotUtf8IsAUsageError) {
  StartService("Zarvek.zip", {{"number", "1.0.0"}});
  Prepare(Situation::kFresh, "Zarvek.zip");
  // QProcess passes text; the shell passes the bytes.
  QProcess shell;
  shell.setWorkingDirectory(QString::fromStdString(dir_.path()));
  shell.start("/bin/sh", {"-c", "exec \"$0\" --silent --install-dir \"$(printf 'caf\\351')\"",
                          QString::fromStdString(executable())});
  ASSERT_TRUE(shell.waitForFinished(kTimeoutMs));
  EXPECT_EQ(shell.exitCode(), 4);
  const std::string err = shell.readAllStandardError().toStdString();
  EXPECT_EQ(err, "The value of --install-dir is not valid UTF-8. Try --help.\n");
  EXPECT_FALSE(fs::exists(dir_ / "caf\xef\xbf\xbd"));
  EXPECT_TRUE(service_->Records().empty());
}

// --retries runs the whole attempt again after a pause (1 s, then doubled):
// the version query too when it is what failed, the download otherwise.
TEST_F(UnattendedTest, RetriesPauseAndAskTheVersionServiceAgain) {
  struct Case {
    const char* name;
    nlohmann::json release;
    std::size_t versionQueries;
    std::size_t packageRequests;
    const char* failure;  // the whole outcome line
  };
  const Case cases[] = {
      {"version query fails", {{"mode", "http_error"}}, 3, 0,
       "failed (exit 4): Failed to fetch download info from version API: HTTP 500\n"},
      {"answer without a link", {{"linkKey", "elsewhere"}}, 3, 0,
       "failed (exit 4): Failed to fetch download info from version API: Version API response "
       "missing download link.\n"},
      {"package missing", {}, 1, 9, "failed (exit 4): HTTP 404\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json release = c.release;
    release["number"] = "1.0.0";
    StartService("Zarvek.zip", release);
    Prepare(c.packageRequests > 0 ? Situation::kMissing : Situation::kFresh, "Zarvek.zip");
    InstallOwnEarlierCopy("retries");
    const auto start = std::chrono::steady_clock::now();
    const Result result = Run({"--retries=2", "--no-launch"});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result.exitCode, 4) << result.out << result.err;
    EXPECT_EQ(result.out, c.failure);
    const std::size_t first = result.err.find("retrying in 1 s (1 of 2)\n");
    const std::size_t second = result.err.find("retrying in 2 s (2 of 2)\n");
    EXPECT_NE(first, std::string::npos) << result.err;
    EXPECT_NE(second, std::string::npos) << result.err;
    EXPECT_LT(first, second) << result.err;
    EXPECT_EQ(result.err.find("retrying in 4 s"), std::string::npos) << result.err;
    EXPECT_EQ(service_->Records("/api/v1/version/latest").size(), c.versionQueries);
    EXPECT_EQ(service_->Records("/dl/Zarvek.zip").size(), c.packageRequests);
    EXPECT_GE(seconds, 2.5);
  }
}

// A version query that fails once and then works: the retry asks again and
// installs.
TEST_F(UnattendedTest, RetryAfterAFailedVersionQueryInstalls) {
  StartService("Zarvek.zip", {{"number", "1.0.0"}, {"mode", "http_error"}});
  Prepare(Situation::kFresh, "Zarvek.zip");
  InstallOwnEarlierCopy("version-retry");
  QProcess* process = Launch({"--retries=1", "--no-launch"});
  QByteArray err;
  ASSERT_TRUE(RunUntil(
      [&] {
        err += process->readAllStandardError();
        return err.contains("retrying in 1 s (1 of 1)");
      },
      60000));
  ASSERT_TRUE(service_->Control(
      "config",
      {{"releases",
        nlohmann::json::array({{{"number", "1.0.0"}, {"package", "Zarvek.zip"}}})}}));
  const Result result = Finish(process);
  EXPECT_EQ(result.exitCode, 3) << result.out << err.toStdString() << result.err;
  EXPECT_EQ(result.out.rfind("installed (exit 3): " + installedApp() + " version 1.0.0", 0), 0u)
      << result.out;
  EXPECT_EQ(service_->Records("/api/v1/version/latest").size(), 2u);
  EXPECT_TRUE(NewCopyInstalled());
}

// A second unattended installer while the first runs ends at once with 2.
TEST_F(UnattendedTest, SecondInstanceEndsWithTwo) {
  StartService("Zarvek.zip", {{"number", "1.0.0"}});
  Prepare(Situation::kFresh, "Zarvek.zip");
  ASSERT_TRUE(service_->Control("fault", {{"path", "/dl/Zarvek.zip"}, {"fault", "slow"},
                                          {"rate", 262144}}));
  QProcess* first = Launch({"--no-launch"});
  ASSERT_TRUE(RunUntil([this] { return !service_->Records("/dl/Zarvek.zip").empty(); }, 30000));
  const Result second = Run({"--no-launch"});
  EXPECT_EQ(second.exitCode, 2);
  EXPECT_EQ(second.out, "already-running (exit 2)\n");
  first->kill();
  first->waitForFinished(kTimeoutMs);
}

// An unattended run never connects to a display, even where a windowed run
// would bring a window forward (another installer already running): a
// display that takes connections and never answers neither holds it nor
// hears from it.
TEST_F(UnattendedTest, SilentRunNeverConnectsToADisplay) {
  StartService("Zarvek.zip", {{"number", "1.0.0"}});
  Prepare(Situation::kFresh, "Zarvek.zip");
  HangingDisplay hanging;
  ASSERT_FALSE(hanging.name().empty());
  extraEnvironment_ = {{"DISPLAY", QString::fromStdString(hanging.name())}};
  ASSERT_TRUE(service_->Control("fault", {{"path", "/dl/Zarvek.zip"}, {"fault", "slow"},
                                          {"rate", 262144}}));
  QProcess* first = Launch({"--no-launch"});
  ASSERT_TRUE(RunUntil([this] { return !service_->Records("/dl/Zarvek.zip").empty(); }, 30000));
  const Result second = Run({"--no-launch"});
  EXPECT_EQ(second.exitCode, 2) << second.err;
  EXPECT_EQ(second.out, "already-running (exit 2)\n");
  first->kill();
  first->waitForFinished(kTimeoutMs);
  EXPECT_EQ(hanging.Connections(), 0);
}

// --log FILE keeps the run's steps with their times, as they happen;
// --quiet drops the progress lines and nothing else. A log that cannot be
// written is a usage error before any request.
TEST_F(UnattendedTest, StepLogAndQuiet) {
  StartService("Zarvek.zip", {{"number", "1.0.0"}});
  Prepare(Situation::kFresh, "Zarvek.zip");
  const std::string log = dir_ / "steps.log";
  WriteFile(log, "an earlier run\n");
  const Result result = Run({"--no-launch", "--quiet", "--log", log});
  EXPECT_EQ(result.exitCode, 3) << result.err;
  EXPECT_EQ(result.err.find("progress"), std::string::npos) << result.err;
  const std::string text = ReadFile(log);
  EXPECT_EQ(text.rfind("an earlier run\n", 0), 0u) << "appended, not replaced";
  // In this order, each line "<UTC time> <text>".
  const std::vector<std::string> steps = {
      "started without a window; install folder " + installDir(),
      "version query: version 1.0.0, package ",
      "attempt started; install folder " + installDir(),
      "download checked: ",
      "installing ",
      "installed " + installedApp(),
      "not launched (--no-launch)",
      "session ends with exit code 3",
      "outcome: installed (exit 3): " + installedApp(),
      "exit status 3",
  };
  std::size_t at = 0;
  for (const std::string& step : steps) {
    const std::size_t found = text.find(step, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << text;
    const std::size_t lineStart = text.rfind('\n', found) + 1;
    const std::string stamp = text.substr(lineStart, found - lineStart);
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )")))
        << "'" << stamp << "'";
    at = found;
  }

  const Result unwritable = Run({"--log", dir_ / "no-such-folder/steps.log"});
  EXPECT_EQ(unwritable.exitCode, 4);
  EXPECT_EQ(unwritable.err, "Cannot open the log " + (dir_ / "no-such-folder/steps.log") +
                                ": No such file or directory. Try --help.\n");
  EXPECT_EQ(service_->Records("/api/v1/version/latest").size(), 1u) << "only the first run asked";
}

// A successful installation takes its package and extraction folder with
// it; only the download traces (and the empty swap records' folder) stay in
// the temporary folder.
TEST_F(UnattendedTest, SuccessLeavesNoPackageBehind) {
  for (const std::string package : {"Zarvek.zip", "Zarvek.dmg"}) {
    SCOPED_TRACE(package);
    StartService(package, {{"number", "1.0.0"}});
    Prepare(Situation::kFresh, package);
    fs::remove_all(installDir());
    const Result result = Run({"--no-launch"});
    ASSERT_EQ(result.exitCode, 3) << result.err;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(tempDir() + "/ZarvekInstaller")) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("insDowCurlDebug_", 0) == 0) continue;
      // The swap records' folder stays, empty, for the next run.
      if (name == "bundle-swaps" && fs::is_empty(entry.path())) continue;
      left.push_back(name);
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "left in the temporary folder";
  }
}

}  // namespace
}  // namespace zarvek::testing
