// Start-up of the real installer executable, copied into temporary bundles
// and run on a virtual display: the command line, the configuration alerts,
// a session ended during construction, and the single-instance check.
// Alerts are seen and answered through the program's unattended mode
// (ZARVEK_ALERT_LOG / ZARVEK_ALERT_ANSWERS); windows through the display.
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plist_builder.h"
#include "temp_dir.h"
#include "x_watch.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kProcessTimeoutMs = 60000;
constexpr char kRefusedHost[] = "http://127.0.0.1:1";

enum class Config { kNone, kArrayRoot, kRefusedService };

struct Alert {
  std::string message;
  std::string informative;
};

// One installer bundle in a temporary folder, and the processes started
// from it on the shared virtual display.
class StartupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new XvfbServer; }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
    watcher_ = std::make_unique<RootWatcher>(server_->display());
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

  void MakeBundle(Config config) const {
    const fs::path contents = fs::path(bundle()) / "Contents";
    fs::create_directories(contents / "MacOS");
    fs::create_directories(contents / "Resources");
    const fs::path executable = fs::path(INSTALLER_PATH);
    fs::copy_file(executable, contents / "MacOS" / executable.filename());
    // An identifier of this test alone: installers of other runs are not ours.
    WriteDictPlist((contents / "Info.plist").string(),
                   {{"CFBundleIdentifier",
                     "com.example.zarvekinstaller.startup-" + std::to_string(::getpid())},
                    {"CFBundleExecutable", executable.filename().string()},
                    {"CFBundleDevelopmentRegion", std::string("en")}});
    const fs::path english = fs::path(ZARVEK_SOURCE_DIR) / "resources" / "en.lproj";
    fs::copy(english, contents / "Resources" / "en.lproj", fs::copy_options::recursive);

    const std::string plist = (contents / "Resources" / "config.plist").string();
    switch (config) {
      case Config::kNone:
        break;
      case Config::kArrayRoot:
        WriteFile(plist,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<plist version=\"1.0\"><array><string>ApiHost</string></array></plist>\n");
        break;
      case Config::kRefusedService:
        WriteDictPlist(plist, {{"Environment", std::string("dev")},
                               {"ApiHost", std::string(kRefusedHost)},
                               {"PayHost", std::string(kRefusedHost)},
                               {"DownloadHost", std::string(kRefusedHost)}});
        break;
    }
  }

  void MakeExistingInstall() const {
    fs::create_directories(installDir() + "/Zarvek.app/Contents");
    WriteDictPlist(installDir() + "/Zarvek.app/Contents/Info.plist",
                   {{"CFBundleIdentifier",
                     "com.example.zarvek.startup-" + std::to_string(::getpid())}});
  }

  // Starts the bundle's executable; its alerts go to alertLog, answered in
  // the order of `answers` ("2,0"; default button when empty).
  // Without a display, neither DISPLAY nor a Qt platform is set.
  QProcess& Start(const std::vector<std::string>& arguments, const std::string& alertLog,
                  const std::string& answers = "", bool display = true) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("WAYLAND_DISPLAY");
    environment.remove("DISPLAY");
    environment.remove("QT_QPA_PLATFORM");
    if (display) {
      environment.insert("DISPLAY", QString::fromStdString(server_->display()));
      environment.insert("QT_QPA_PLATFORM", "xcb");
    }
    environment.insert("TMPDIR", QString::fromStdString(dir_ / "tmp"));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(dir_ / "runtime"));
    environment.insert("ZARVEK_ALERT_LOG", QString::fromStdString(alertLog));
    environment.insert("ZARVEK_ALERT_ANSWERS", QString::fromStdString(answers));

    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    QStringList list;
    for (const std::string& argument : arguments) list << QString::fromStdString(argument);
    fs::path executable = fs::path(bundle()) / "Contents" / "MacOS" /
                          fs::path(INSTALLER_PATH).filename();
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
                        object["informative"].toString().toStdString()});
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

  static XvfbServer* server_;
  TempDir dir_;
  std::unique_ptr<RootWatcher> watcher_;
  std::vector<std::unique_ptr<QProcess>> processes_;
};

XvfbServer* StartupTest::server_ = nullptr;

struct StartupRow {
  const char* name;
  Config config;
  bool existingInstall;
  std::vector<std::string> arguments;  // "{install}" stands for the install folder
  const char* answers;
  std::vector<Alert> alerts;           // "{install}" as above
  int exitCode;
  const char* standardError;           // a part of it; empty: anything
};

const StartupRow kStartupRows[] = {
    {"no config.plist", Config::kNone, false, {}, "", {{"Missing config.plist", ""}}, 4, ""},
    {"config.plist root is an array", Config::kArrayRoot, false, {}, "",
     {{"Invalid config.plist", "config.plist root must be a dictionary."}}, 4, ""},
    {"unknown option", Config::kRefusedService, false, {"--bogus"}, "", {}, 4,
     "Unknown option 'bogus'."},
    {"stray argument", Config::kRefusedService, false, {"extra"}, "", {}, 4,
     "Unexpected argument 'extra'."},
    {"option without its value", Config::kRefusedService, false, {"--install-dir"}, "", {}, 4,
     "Missing value after '--install-dir'."},
    // The session ends during construction: the window is never shown.
    {"cancel at the already-installed question", Config::kRefusedService, true,
     {"--install-dir", "{install}"}, "2",
     {{"Zarvek is already installed on this computer.", "{install}/Zarvek.app"}}, 1, ""},
};

std::string Substitute(std::string text, const std::string& installDir) {
  const std::string marker = "{install}";
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
    text.replace(at, marker.size(), installDir);
  }
  return text;
}

TEST_F(StartupTest, EndsBeforeShowingTheWindowWithItsExitCode) {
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
    EXPECT_FALSE(InstallerWindowMapped(pid));
    const std::string standardError = installer.readAllStandardError().toStdString();
    EXPECT_NE(standardError.find(row.standardError), std::string::npos) << standardError;
  }
}

TEST_F(StartupTest, HelpAndVersionNeedNoDisplay) {
  MakeBundle(Config::kNone);
  struct Row {
    const char* argument;
    const char* output;
  };
  for (const Row& row : {Row{"--help", "--install-dir <DIR>"}, Row{"--version", "Zarvek Installer "}}) {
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
  QProcess& first = Start({"--install-dir", installDir()}, firstLog);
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
    EXPECT_EQ(window.title, "Zarvek Installer");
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

}  // namespace
}  // namespace zarvek::testing
