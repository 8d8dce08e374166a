// Unattended runs of the real installer: every question answered by a flag,
// exit codes, the outcome line, progress on standard error, the installed
// tree and what the service heard. No display at all.
#include <signal.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

  QProcess* Launch(const std::vector<std::string>& flags) {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("TMPDIR", QString::fromStdString(tempDir()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(dir_ / "runtime"));
    // A launched sample has no display either; it shows that it started by
    // saving a picture of its window.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("ZARVEK_SAMPLE_SCREENSHOT", QString::fromStdString(dir_ / "sample.png"));
    process->setProcessEnvironment(env);
    QStringList arguments = {"--silent", "--install-dir", QString::fromStdString(installDir()),
                             "--ca-file", QString::fromStdString(service_->caFile())};
    for (const std::string& flag : flags) arguments << QString::fromStdString(flag);
    process->start(QString::fromStdString(bundle() + "/Contents/MacOS/" +
                                          fs::path(INSTALLER_PATH).filename().string()),
                   arguments);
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
        const std::string running =
            MakeSampleBundle(dir_.path(), "Running.app", "com.jmq.qtzarvek");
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

  // Copies of the sample running from the install folder; ended here.
  std::size_t EndLaunchedSamples() {
    std::size_t found = 0;
    for (const auto& app :
         installer::platform::RunningApplication::runningApplicationsWithBundleIdentifier(
             "com.jmq.qtzarvek")) {
      if (app.bundlePath() != installedApp()) continue;
      ++found;
      app.forceTerminate();
    }
    return found;
  }

  std::vector<std::unique_ptr<QProcess>> processes_;
  std::vector<std::unique_ptr<SampleCopy>> copies_;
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
    std::string outcome;             // the outcome line starts with this
    std::string errorPart;           // standard error holds this
    bool newCopy;                    // the package's app is installed afterwards
    std::vector<std::string> closing;  // the closing records, in order
  };
  const std::vector<Case> cases = {
      {"fresh zip", Situation::kFresh, "Zarvek.zip", {"--no-launch"}, 3,
       "installed (exit 3): " + installedApp() + " version 1.0.0", "progress 90%", true,
       {"log:end_ins", "install:1:"}},
      {"fresh disk image", Situation::kFresh, "Zarvek.dmg", {"--no-launch"}, 3, "installed", "",
       true, {"log:end_ins", "install:1:"}},
      {"fresh bundle", Situation::kFresh, "Zarvek.app", {"--no-launch"}, 3, "installed", "", true,
       {"log:end_ins", "install:1:"}},
      {"installed, reinstall by default", Situation::kInstalled, "Zarvek.zip", {"--no-launch"}, 3,
       "installed", "", true, {"log:end_ins", "install:1:"}},
      {"installed, open", Situation::kInstalled, "Zarvek.zip",
       {"--if-installed=open", "--no-launch"}, 3, "opened (exit 3): " + installedApp(), "", false,
       {}},
      {"installed, cancel", Situation::kInstalled, "Zarvek.zip", {"--if-installed", "cancel"}, 1,
       "cancelled (exit 1)", "", false, {"log:ins_quit", "install:2:Install cancel"}},
      {"running, cancel by default", Situation::kRunningPolite, "Zarvek.zip", {"--no-launch"}, 1,
       "cancelled (exit 1): The application is running; installation cancelled.", "", false, {"log:ins_quit", "install:2:Install cancel"}},
      {"running, quit", Situation::kRunningPolite, "Zarvek.zip",
       {"--if-running=quit", "--no-launch"}, 3, "installed", "", true,
       {"log:end_ins", "install:1:"}},
      {"running and ignoring the request, quit", Situation::kRunningStubborn, "Zarvek.zip",
       {"--if-running=quit", "--no-launch"}, 3, "installed", "", true,
       {"log:end_ins", "install:1:"}},
      {"404, then a retry works", Situation::kMissingThenThere, "Zarvek.zip",
       {"--retries", "1", "--no-launch"}, 3, "installed", "HTTP 404; trying again", true,
       {"log:end_ins", "install:2:HTTP 404", "log:end_ins"}},
      {"404 without retries", Situation::kMissing, "Zarvek.zip", {"--no-launch"}, 4,
       "failed (exit 4): HTTP 404", "", false, {"log:end_ins", "install:2:HTTP 404"}},
      {"404 with retries spent", Situation::kMissing, "Zarvek.zip", {"--retries=2"}, 4,
       "failed (exit 4): HTTP 404", "1 retry left", false,
       {"log:end_ins", "install:2:HTTP 404", "log:end_ins", "log:end_ins"}},
      {"damaged package", Situation::kCorrupt, "Zarvek.zip", {}, 4,
       "failed (exit 4): Package MD5 mismatch.", "", false,
       {"log:end_ins", "install:2:Package MD5 mismatch."}},
      {"version query fails", Situation::kVersionFails, "Zarvek.zip", {}, 4,
       "failed (exit 4): Failed to fetch download info from version API: ", "", false,
       {"log:end_ins"}},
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
    EXPECT_EQ(result.out.rfind(c.outcome, 0), 0u) << result.out;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
    EXPECT_NE(result.err.find(c.errorPart), std::string::npos) << result.err;
    EXPECT_EQ(NewCopyInstalled(), c.newCopy);
    if (c.situation == Situation::kInstalled && !c.newCopy) {
      EXPECT_TRUE(fs::exists(installedApp() + "/Contents/Resources/old-only.txt"));
    }
    if (c.situation == Situation::kRunningPolite || c.situation == Situation::kRunningStubborn) {
      // Quitting ends the copy; cancelling leaves it running.
      EXPECT_EQ(copies_.back()->Ping(), c.exitCode != 3);
    }
    const std::vector<std::string> closing = ClosingRecords(Reports());
    if (c.name == std::string("version query fails")) {
      ASSERT_EQ(closing.size(), 2u);
      EXPECT_EQ(closing[0], "log:end_ins");
      EXPECT_EQ(closing[1].rfind("install:2:Failed to fetch download info", 0), 0u);
    } else {
      EXPECT_EQ(closing, c.closing);
    }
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
  const Result result = Run({"--json"});
  EXPECT_EQ(result.exitCode, 3) << result.err;
  const nlohmann::json outcome = nlohmann::json::parse(result.out, nullptr, false);
  ASSERT_TRUE(outcome.is_object()) << result.out;
  EXPECT_EQ(outcome, (nlohmann::json{{"exitCode", 3},
                                     {"outcome", "installed"},
                                     {"installedPath", installedApp()},
                                     {"version", "1.0.0"},
                                     {"error", ""}}));
  EXPECT_TRUE(RunUntil([this] { return fs::exists(dir_ / "sample.png"); }, 60000));
  EndLaunchedSamples();
}

// Bad input ends with a usage error that names it, before anything is asked
// of the service.
TEST_F(UnattendedTest, UsageErrors) {
  StartService("Zarvek.zip");
  Prepare(Situation::kFresh, "Zarvek.zip");
  WriteFile(dir_ / "a-file", "not a folder");
  struct Case {
    std::vector<std::string> flags;
    const char* named;
  };
  const Case cases[] = {
      {{"--bogus"}, "bogus"},
      {{"--if-installed=maybe"}, "--if-installed"},
      {{"--if-running=kill"}, "--if-running"},
      {{"--retries", "-1"}, "--retries"},
      {{"--retries", "two"}, "--retries"},
      {{"--install-dir", dir_ / "a-file"}, "is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    const Result result = Run(c.flags);
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Usage:"), std::string::npos);
  }
  // Policy flags belong to unattended runs.
  QProcess plain;
  plain.start(QString::fromStdString(INSTALLER_PATH), {"--if-installed=open"});
  ASSERT_TRUE(plain.waitForFinished(kTimeoutMs));
  EXPECT_EQ(plain.exitCode(), 4);
  EXPECT_NE(plain.readAllStandardError().toStdString().find("needs --silent"), std::string::npos);
  EXPECT_TRUE(service_->Records().empty());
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

}  // namespace
}  // namespace zarvek::testing
