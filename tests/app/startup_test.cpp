// Start-up of the real installer executable, copied into temporary bundles
// and run on a virtual display: the command line, the configuration alerts,
// a session ended during construction, and the single-instance check.
// Alerts are seen and answered through the test build's alert hook
// (ZARVEK_ALERT_LOG / ZARVEK_ALERT_ANSWERS, src/app/alert_answer_hook.cpp),
// which the product executable must not hold; windows through the display.
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer_bundle.h"
#include "plist_builder.h"
#include "refusing_port.h"
#include "temp_dir.h"
#include "virtual_display.h"
#include "x_watch.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kProcessTimeoutMs = 60000;
constexpr char kAnswersUsedUp[] = "alert answers used up";
// The executables: the test build answers alerts from the environment.
const std::string kTestHooksInstaller = TEST_HOOKS_INSTALLER_PATH;
const std::string kProductInstaller = PRODUCT_INSTALLER_PATH;

enum class Config { kNone, kArrayRoot, kRefusedService };

struct Alert {
  std::string message;
  std::string informative;
  bool answered = true;  // false: logged with "answer" null
};

// One installer bundle in a temporary folder, and the processes started
// from it on the shared virtual display.
class StartupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = VirtualDisplay::Start(serverError_); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "Xvfb did not start: " << serverError_;
    ASSERT_GT(refusing_.port(), 0) << "no loopback port to refuse connections on";
    watcher_ = std::make_unique<RootWatcher>(server_->name());
    ASSERT_TRUE(watcher_->ok());
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "runtime");
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
  }

  void TearDown() override {
    for (auto& process : processes_) {
      if (process->state() == QProcess::NotRunning) continue;
      process->kill();
      process->waitForFinished(kProcessTimeoutMs);
    }
  }

  std::string bundle() const { return dir_ / "Zarvek Installer.app"; }
  std::string installDir() const { return dir_ / "Applications"; }
  // The identifier of this test process's copies of the target application:
  // the installed one's, and the one a fresh installation looks for.
  static std::string targetIdentifier() {
    return "com.example.zarvek.startup-" + std::to_string(::getpid());
  }
  // Nothing answers there: the version query fails at once.
  std::string refusedHost() const {
    return "http://127.0.0.1:" + std::to_string(refusing_.port());
  }

  void MakeBundle(Config config, const std::string& installer = kTestHooksInstaller) const {
    InstallerBundleOptions options;
    options.executable = installer;
    // An identifier of this test alone: installers of other runs are not ours.
    options.identifier = "com.example.zarvekinstaller.startup-" + std::to_string(::getpid());
    options.hosts = refusedHost();
    options.version = false;
    switch (config) {
      case Config::kNone: options.config = InstallerBundleOptions::Config::kNone; break;
      case Config::kArrayRoot: options.config = InstallerBundleOptions::Config::kArrayRoot; break;
      case Config::kRefusedService: options.config = InstallerBundleOptions::Config::kHosts; break;
    }
    MakeInstallerBundle(bundle(), options);
  }

  void MakeExistingInstall() const {
    fs::create_directories(installDir() + "/Zarvek.app/Contents");
    WriteDictPlist(installDir() + "/Zarvek.app/Contents/Info.plist",
                   {{"CFBundleIdentifier", targetIdentifier()},
                    {"CFBundleExecutable", std::string("Zarvek")}});
  }

  // Runs the existing install (a copy of sleep as its executable): to the
  // installer, the application is running.
  void StartExistingInstall() {
    const fs::path executable = installDir() + "/Zarvek.app/Contents/MacOS/Zarvek";
    fs::create_directories(executable.parent_path());
    fs::copy_file(QStandardPaths::findExecutable("sleep").toStdString(), executable);
    auto process = std::make_unique<QProcess>();
    process->start(QString::fromStdString(executable.string()), {"600"});
    EXPECT_TRUE(process->waitForStarted(kProcessTimeoutMs));
    processes_.push_back(std::move(process));
  }

  // Starts the bundle's executable with ZARVEK_ALERT_LOG=alertLog and
  // ZARVEK_ALERT_ANSWERS=answers ("2,0"): the test build logs its alerts
  // there and answers them in that order; an alert past the list ends it
  // with status 4. ZARVEK_TARGET_IDENTIFIER names this test's target, so
  // that no copy of the application running elsewhere is asked about.
  // Without a display, neither DISPLAY nor a Qt platform is set.
  QProcess& Start(const std::vector<std::string>& arguments, const std::string& alertLog,
                  const std::string& answers = "", bool display = true) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("WAYLAND_DISPLAY");
    environment.remove("DISPLAY");
    environment.remove("QT_QPA_PLATFORM");
    if (display) {
      environment.insert("DISPLAY", QString::fromStdString(server_->name()));
      environment.insert("QT_QPA_PLATFORM", "xcb");
    }
    environment.insert("TMPDIR", QString::fromStdString(dir_ / "tmp"));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(dir_ / "runtime"));
    environment.insert("ZARVEK_VOLUMES_DIR", QString::fromStdString(dir_ / "volumes"));
    environment.insert("ZARVEK_TARGET_IDENTIFIER", QString::fromStdString(targetIdentifier()));
    environment.insert("ZARVEK_ALERT_LOG", QString::fromStdString(alertLog));
    environment.insert("ZARVEK_ALERT_ANSWERS", QString::fromStdString(answers));

    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    QStringList list;
    for (const std::string& argument : arguments) list << QString::fromStdString(argument);
    fs::path executable = fs::path(bundle()) / "Contents" / "MacOS" /
                          fs::path(kTestHooksInstaller).filename();
    process->start(QString::fromStdString(executable.string()), list);
    EXPECT_TRUE(process->waitForStarted(kProcessTimeoutMs));
    processes_.push_back(std::move(process));
    return *processes_.back();
  }

  // Waits for the end while watching the display; the exit status, or -1.
  // (The process id is 0 from then on.)
  int Finish(QProcess& process) {
    watcher_->WaitFor([&] { return process.waitForFinished(0) ||
                                   process.state() == QProcess::NotRunning; },
                      kProcessTimeoutMs);
    if (process.state() != QProcess::NotRunning) return -1;
    watcher_->Pump(100);  // what the server still had for us
    if (process.exitStatus() != QProcess::NormalExit) return -1;
    return process.exitCode();
  }

  static std::vector<Alert> ReadAlerts(const std::string& path) {
    std::vector<Alert> alerts;
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return alerts;
    for (const QByteArray& line : file.readAll().split('\n')) {
      if (line.isEmpty()) continue;
      const QJsonObject object = QJsonDocument::fromJson(line).object();
      alerts.push_back({object["message"].toString().toStdString(),
                        object["informative"].toString().toStdString(),
                        !object["answer"].isNull()});
    }
    return alerts;
  }

  // The installer window (640 x 400) of this process was mapped; alerts are
  // other windows. A window of unknown owner counts, so that one gone
  // before it could be read is not missed.
  bool InstallerWindowMapped(qint64 pid) const {
    for (const RootWatcher::Mapped& window : watcher_->mapped) {
      const bool ours = window.pid == static_cast<std::uint32_t>(pid) || window.pid == 0;
      if (ours && window.width == 640 && window.height == 400) return true;
    }
    return false;
  }

  std::vector<RootWatcher::Mapped> WindowsOf(qint64 pid) const {
    std::vector<RootWatcher::Mapped> windows;
    for (const RootWatcher::Mapped& window : watcher_->mapped) {
      if (window.pid == static_cast<std::uint32_t>(pid)) windows.push_back(window);
    }
    return windows;
  }

  // One display for the suite.
  static std::unique_ptr<VirtualDisplay> server_;
  static std::string serverError_;
  RefusingPort refusing_;
  TempDir dir_;
  std::unique_ptr<RootWatcher> watcher_;
  std::vector<std::unique_ptr<QProcess>> processes_;
};

std::unique_ptr<VirtualDisplay> StartupTest::server_;
std::string StartupTest::serverError_;

struct StartupRow {
  const char* name;
  Config config;
  bool existingInstall;
  std::vector<std::string> arguments;  // "{install}" stands for the install folder
  const char* answers;
  std::vector<Alert> alerts;           // "{install}" as above
  int exitCode;
  const char* standardError;           // a part of it; empty: it is empty
  bool windowShown = false;            // the session's question comes over the window
};

const StartupRow kStartupRows[] = {
    {"no config.plist", Config::kNone, false, {}, "0", {{"Missing config.plist", ""}}, 4, ""},
    {"config.plist root is an array", Config::kArrayRoot, false, {}, "0",
     {{"Invalid config.plist", "config.plist root must be a dictionary."}}, 4, ""},
    {"unknown option", Config::kRefusedService, false, {"--bogus"}, "", {}, 4,
     "Unknown option 'bogus'."},
    {"stray argument", Config::kRefusedService, false, {"extra"}, "", {}, 4,
     "Unexpected argument 'extra'."},
    {"option without its value", Config::kRefusedService, false, {"--install-dir"}, "", {}, 4,
     "Missing value after '--install-dir'."},
    // The session ends at its first question, which comes over the window
    // once the version service has answered.
    {"cancel at the already-installed question", Config::kRefusedService, true,
     {"--install-dir", "{install}"}, "2",
     {{"Zarvek is already installed on this computer.", "{install}/Zarvek.app"}}, 1, "", true},
};

std::string Substitute(std::string text, const std::string& installDir) {
  const std::string marker = "{install}";
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
    text.replace(at, marker.size(), installDir);
  }
  return text;
}

TEST_F(StartupTest, EndsAtStartUpWithItsExitCode) {
  for (const StartupRow& row : kStartupRows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(bundle());
    fs::remove_all(installDir());
    MakeBundle(row.config);
    if (row.existingInstall) MakeExistingInstall();
    const std::string log = dir_ / (std::string("alerts-") + row.name + ".jsonl");
    std::vector<std::string> arguments;
    for (const std::string& argument : row.arguments) {
      arguments.push_back(Substitute(argument, installDir()));
    }

    QProcess& installer = Start(arguments, log, row.answers);
    const qint64 pid = installer.processId();
    EXPECT_EQ(Finish(installer), row.exitCode);

    const std::vector<Alert> alerts = ReadAlerts(log);
    ASSERT_EQ(alerts.size(), row.alerts.size());
    for (std::size_t i = 0; i < alerts.size(); ++i) {
      EXPECT_EQ(alerts[i].message, row.alerts[i].message);
      EXPECT_EQ(alerts[i].informative, Substitute(row.alerts[i].informative, installDir()));
    }
    EXPECT_EQ(InstallerWindowMapped(pid), row.windowShown);
    const std::string standardError = installer.readAllStandardError().toStdString();
    if (*row.standardError == '\0') {
      EXPECT_EQ(standardError, "");
    } else {
      EXPECT_NE(standardError.find(row.standardError), std::string::npos) << standardError;
    }
    EXPECT_EQ(standardError.find(kAnswersUsedUp), std::string::npos) << standardError;
  }
}

TEST_F(StartupTest, HelpAndVersionNeedNoDisplay) {
  MakeBundle(Config::kNone);
  struct Row {
    const char* argument;
    const char* output;
  };
  for (const Row& row : {Row{"--help", "--install-dir <DIR>"},
                         Row{"--help", "\nExit codes:\n  0  nothing recorded"},
                         Row{"--help", "\n  4  failed: "}, Row{"--version", "Zarvek Installer "}}) {
    SCOPED_TRACE(row.argument);
    QProcess& installer = Start({row.argument}, dir_ / "alerts-help.jsonl", "", false);
    EXPECT_EQ(Finish(installer), 0);
    EXPECT_NE(installer.readAllStandardOutput().toStdString().find(row.output), std::string::npos);
  }
  EXPECT_TRUE(ReadAlerts(dir_ / "alerts-help.jsonl").empty());
}

TEST_F(StartupTest, SecondInstallerBringsTheFirstForwardAndEndsWithTwo) {
  MakeBundle(Config::kRefusedService);
  const std::string firstLog = dir_ / "alerts-first.jsonl";
  // Its failure alert is answered with its last button, OK ("Install
  // Again" comes first for a failure another attempt may mend).
  QProcess& first = Start({"--install-dir", installDir()}, firstLog, "1");
  const qint64 firstPid = first.processId();

  // The first shows its window, then fails on the refused version query:
  // its alert is answered and the window stays until it is closed.
  ASSERT_TRUE(watcher_->WaitFor(
      [&] { return InstallerWindowMapped(firstPid) && ReadAlerts(firstLog).size() == 1; },
      kProcessTimeoutMs));
  EXPECT_EQ(ReadAlerts(firstLog).front().message.rfind(
                "Failed to fetch download info from version API: ", 0),
            0u);
  xcb_window_t firstWindow = XCB_NONE;
  for (const RootWatcher::Mapped& window : WindowsOf(firstPid)) {
    if (window.width != 640 || window.height != 400) continue;
    firstWindow = window.window;
    // The name, after the percent while an attempt runs.
    EXPECT_TRUE(QRegularExpression("^(\\d{1,3}% \u2014 )?Zarvek Installer$")
                    .match(QString::fromStdString(window.title))
                    .hasMatch())
        << window.title;
    EXPECT_FALSE(window.dialog);
  }
  ASSERT_NE(firstWindow, static_cast<xcb_window_t>(XCB_NONE));
  watcher_->SetClientList({firstWindow});
  const std::size_t mappedBefore = watcher_->mapped.size();

  const std::string secondLog = dir_ / "alerts-second.jsonl";
  QProcess& second = Start({"--install-dir", installDir()}, secondLog);
  EXPECT_EQ(Finish(second), 2);

  EXPECT_TRUE(watcher_->WaitFor(
      [&] {
        for (xcb_window_t window : watcher_->activationRequests) {
          if (window == firstWindow) return true;
        }
        return false;
      },
      10000))
      << "the first installer's window was not asked to come forward";
  EXPECT_EQ(watcher_->mapped.size(), mappedBefore) << "the second installer mapped a window";
  EXPECT_TRUE(ReadAlerts(secondLog).empty());
  EXPECT_EQ(first.state(), QProcess::Running);

  // Closing the first after its failure ends it at once with the failure code.
  watcher_->RequestClose(firstWindow);
  EXPECT_EQ(Finish(first), 4);
  EXPECT_EQ(ReadAlerts(firstLog).size(), 1u);
}

struct SpentScriptRow {
  const char* name;
  Config config;
  bool existingInstall;
  bool existingInstallRuns;
  const char* answers;
  std::size_t alertsLogged;     // the last one unanswered
  const char* standardError;    // a part of it
};

// A run of the test build whose answers do not fit its alerts ends at the
// first alert without a usable answer, with status 4 and a line on standard
// error; it never answers by itself. (A running Zarvek is asked about again
// after each "Try again": a script that ran out must not go round for ever.)
const SpentScriptRow kSpentScripts[] = {
    {"no answers", Config::kNone, false, false, "", 1,
     "alert answers used up (alert 1: \"Missing config.plist\")"},
    {"an answer that is not a button", Config::kNone, false, false, "1", 1,
     "alert answer '1' is not a button (alert 1: "},
    {"a running Zarvek after the last answer", Config::kRefusedService, true, true, "0", 2,
     "alert answers used up (alert 2: "},
};

TEST_F(StartupTest, TheTestBuildEndsWithStatusFourWhenItsAnswersAreUsedUp) {
  for (const SpentScriptRow& row : kSpentScripts) {
    SCOPED_TRACE(row.name);
    fs::remove_all(bundle());
    fs::remove_all(installDir());
    MakeBundle(row.config);
    if (row.existingInstall) MakeExistingInstall();
    if (row.existingInstallRuns) StartExistingInstall();
    const std::string log = dir_ / (std::string("alerts-") + row.name + ".jsonl");

    QProcess& installer = Start({"--install-dir", installDir()}, log, row.answers);
    EXPECT_EQ(Finish(installer), 4);
    const std::string standardError = installer.readAllStandardError().toStdString();
    EXPECT_NE(standardError.find(row.standardError), std::string::npos) << standardError;
    const std::vector<Alert> alerts = ReadAlerts(log);
    ASSERT_EQ(alerts.size(), row.alertsLogged);
    for (std::size_t i = 0; i + 1 < alerts.size(); ++i) EXPECT_TRUE(alerts[i].answered) << i;
    EXPECT_FALSE(alerts.back().answered);
  }
}

// The product, given the test build's variables, leaves its alert to the
// person: the alert stays until the window manager's close button ends it,
// and nothing is logged.
TEST_F(StartupTest, TheProductLeavesItsAlertsToThePerson) {
  MakeBundle(Config::kNone, kProductInstaller);
  const std::string log = dir_ / "alerts-product.jsonl";
  QProcess& installer = Start({}, log, "0");
  const qint64 pid = installer.processId();

  xcb_window_t alert = XCB_NONE;
  ASSERT_TRUE(watcher_->WaitFor(
      [&] {
        for (const RootWatcher::Mapped& window : WindowsOf(pid)) {
          if (window.dialog) alert = window.window;
        }
        return alert != XCB_NONE;
      },
      kProcessTimeoutMs))
      << "the product showed no alert";
  watcher_->RequestClose(alert);
  EXPECT_EQ(Finish(installer), 4);
  EXPECT_FALSE(fs::exists(log)) << "the product logged its alert";
  EXPECT_EQ(installer.readAllStandardError().toStdString().find(kAnswersUsedUp),
            std::string::npos);
}

// Only the test build can be answered or pointed at another target from the
// environment: the product executable, as built and as bundled, does not
// even hold the variables' names, which the test build's files do.
TEST(AlertHookBuildTest, OnlyTheTestBuildHoldsTheAlertHook) {
  struct Row {
    const char* path;
    bool holdsHook;
  };
  for (const Row& row : {Row{PRODUCT_INSTALLER_PATH, false}, Row{PRODUCT_BUNDLE_EXECUTABLE, false},
                         Row{TEST_HOOKS_INSTALLER_PATH, true},
                         Row{TEST_HOOKS_BUNDLE_EXECUTABLE, true}}) {
    SCOPED_TRACE(row.path);
    const std::string bytes = ReadFile(row.path);
    ASSERT_FALSE(bytes.empty()) << "cannot read " << row.path;
    for (const char* name :
         {"ZARVEK_ALERT_LOG", "ZARVEK_ALERT_ANSWERS", "ZARVEK_TARGET_IDENTIFIER"}) {
      EXPECT_EQ(bytes.find(name) != std::string::npos, row.holdsHook) << name;
    }
  }
}

}  // namespace
}  // namespace zarvek::testing
