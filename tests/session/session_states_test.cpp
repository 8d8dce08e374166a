// The choices around an attempt: an existing installation, a network
// failure and its retry, closing the window, workers that cannot start,
// and what the window is told.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exit_code.h"
#include "install_test_support.h"
#include "session/main_queue.h"
#include "session/package_file_name.h"
#include "session/worker_threads.h"
#include "session_harness.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;
using installer::AlertKind;
using installer::DownloadInfo;
using installer::GetInstallerExitCode;
using installer::InstallerExitCode;

using StatesTest = SessionTest;

std::size_t Count(const std::vector<std::string>& list, const std::string& item) {
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), item));
}

// The already-installed alert: install again, open the existing copy, or
// cancel (also when it ends without a button).
TEST_F(StatesTest, AlreadyInstalledChoices) {
  struct Case {
    const char* name;
    std::optional<int> answer;
    InstallerExitCode code;
    bool downloads;
    std::vector<std::string> closing;  // records after ins_open, sync ones
  };
  const Case cases[] = {
      {"install again", 0, InstallerExitCode::Completed, true, {"log:end_ins", "install:1:"}},
      {"open", 1, InstallerExitCode::Completed, false, {}},
      {"cancel", 2, InstallerExitCode::UserCancelled, false,
       {"log:ins_quit", "install:2:Install cancel"}},
      {"no button", std::nullopt, InstallerExitCode::UserCancelled, false,
       {"log:ins_quit", "install:2:Install cancel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextRow();
    StartService("Zarvek.zip");
    AddZip();
    MakeSampleApp(installedApp());
    WriteFile(installedApp() + "/Contents/Resources/old-only.txt", "old");
    window_.Answer(AlertKind::kAlreadyInstalled, c.answer);
    Start();
    ASSERT_TRUE(RunUntilTerminated());
    EXPECT_EQ(terminations_ > 0, true);
    EXPECT_EQ(GetInstallerExitCode(), c.code);

    ASSERT_GE(window_.alerts.size(), 1u);
    const auto& alert = window_.alerts[0].request;
    EXPECT_EQ(alert.kind, AlertKind::kAlreadyInstalled);
    EXPECT_EQ(alert.messageText, controller_->alreadyInstalledMessage());
    EXPECT_NE(alert.messageText.find(controller_->localized(11)), std::string::npos);
    EXPECT_EQ(alert.informativeText, installedApp());
    EXPECT_EQ(alert.buttons,
              (std::vector<std::string>{controller_->localized(1014), controller_->localized(12),
                                        controller_->localized(1002)}));
    EXPECT_EQ(window_.alerts.size(), 1u);

    // Reinstalling replaces the old copy; every other choice leaves it.
    EXPECT_EQ(fs::exists(installedApp() + "/Contents/Resources/old-only.txt"), !c.downloads);
    EXPECT_EQ(service_->Records("/dl/Zarvek.zip").empty(), !c.downloads);
    if (c.code == InstallerExitCode::Completed) {
      EXPECT_TRUE(RunUntil([this] { return Launches().size() == 1; }, 10000));
    }
    std::vector<std::string> reports = Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(Count(reports, "log:ins_open"), 1u);
    EXPECT_EQ(Count(reports, "log:start_ins"), c.downloads ? 1u : 0u);
    EXPECT_EQ(ClosingRecords(reports), c.closing);
    if (c.closing.empty()) {
      EXPECT_EQ(reports, std::vector<std::string>{"log:ins_open"});
    }

    // After the ending, closing sends nothing more.
    EXPECT_TRUE(controller_->windowShouldClose());
    controller_->windowWillClose();
    EXPECT_EQ(Reports(), reports);
    EXPECT_EQ(GetInstallerExitCode(), c.code);
    controller_.reset();
  }
}

// A release whose version answer holds no link: the failure alert, marked
// as a network failure, offers to install again. That runs the attempt
// again, which asks the version service again and, once the answer has a
// link, installs; "end_ins" goes twice, the install record once.
TEST_F(StatesTest, NetworkFailureAndRetry) {
  const std::string missingLink =
      "Failed to fetch download info from version API: Version API response missing download "
      "link.";
  struct Case {
    const char* name;
    bool retry;  // "install again" (else OK: the failure stands)
    InstallerExitCode code;
    std::vector<std::string> closing;
  };
  const Case cases[] = {
      {"retry succeeds", true, InstallerExitCode::Completed,
       {"log:end_ins", "install:2:" + missingLink, "log:end_ins"}},
      {"no retry", false, InstallerExitCode::Failed, {"log:end_ins", "install:2:" + missingLink}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextRow();
    // The release's link goes under another key than the one read.
    StartService("Zarvek.zip", {{"linkKey", "elsewhere"}});
    AddZip();
    window_.Answer(AlertKind::kFailure, c.retry ? 0 : ScriptedWindow::kLastButton);
    bool busyDuringAlert = true;
    InstallerExitCode codeDuringAlert = InstallerExitCode::None;
    window_.onAlert = [&](const installer::AlertRequest& alert) {
      busyDuringAlert = controller_ && controller_->busy();
      codeDuringAlert = GetInstallerExitCode();
      if (!c.retry || !alert.networkFailure) return;
      // From now on the answer holds the link.
      EXPECT_TRUE(service_->Control(
          "config", {{"releases", nlohmann::json::array(
                                      {{{"number", "3.1.0"}, {"package", "Zarvek.zip"}}})}}));
    };
    Start();
    ASSERT_TRUE(RunUntilAlerts(1));

    const auto& alert = window_.alerts[0].request;
    EXPECT_EQ(alert.kind, AlertKind::kFailure);
    EXPECT_EQ(alert.messageText, missingLink);
    EXPECT_TRUE(alert.networkFailure);
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{controller_->localized(1014),
                                                       controller_->localized(1013)}));
    EXPECT_FALSE(busyDuringAlert);
    EXPECT_EQ(codeDuringAlert, InstallerExitCode::Failed);

    if (c.retry) {
      ASSERT_TRUE(RunUntilTerminated());
      EXPECT_TRUE(fs::exists(installedApp()));
    } else {
      // Every worker of the attempt has ended and what it posted has run:
      // another attempt would have started by now.
      ASSERT_TRUE(RunUntilWorkersEnded());
      EXPECT_FALSE(controller_->busy());
      EXPECT_FALSE(terminated_);
    }
    EXPECT_EQ(window_.alerts.size(), 1u);
    EXPECT_EQ(GetInstallerExitCode(), c.code);
    // The version service was asked once per attempt; the package only
    // once there was a link.
    EXPECT_EQ(service_->Records("/api/v1/version/latest").size(), c.retry ? 2u : 1u);
    EXPECT_EQ(service_->Records("/dl/Zarvek.zip").size(), c.retry ? 1u : 0u);
    const std::vector<std::string> reports = Reports();
    EXPECT_EQ(Count(reports, "log:start_ins"), c.retry ? 2u : 1u);
    EXPECT_EQ(Count(reports, "log:set_language"), c.retry ? 2u : 1u);
    EXPECT_EQ(ClosingRecords(reports), c.closing);
    const auto ends = EventParams("end_ins");
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends[0].value("state", true), false);
    EXPECT_EQ(ends[0].value("errorMsg", ""), missingLink);
    if (c.retry) {
      EXPECT_EQ(ends.at(1).value("state", false), true);
    }
    controller_.reset();
  }
}

// An attempt given a version result without a link (which the version
// service's answers never are: they fail first, as above) shows the network
// alert, whose buttons are "install again" and "OK".
TEST_F(StatesTest, EmptyVersionResultShowsTheNetworkAlert) {
  StartService("Zarvek.zip");
  AddZip();
  // The first attempt's start worker is held back; in its place the attempt
  // gets an empty version result.
  installer::SessionOptions options;
  bool held = false;
  options.launchWorker = [&held](std::function<void()> work, std::string& error) {
    if (!held) {
      held = true;
      return true;
    }
    return installer::StartDetachedWorker(std::move(work), error);
  };
  window_.Answer(AlertKind::kNetworkFailure, 1);
  bool busyDuringAlert = false;
  window_.onAlert = [&](const installer::AlertRequest&) {
    busyDuringAlert = controller_ && controller_->busy();
  };
  Start(options);
  ASSERT_TRUE(held);
  controller_->downloadWithInfo(DownloadInfo{}, controller_->config());

  ASSERT_EQ(window_.alerts.size(), 1u);
  const auto& alert = window_.alerts[0].request;
  EXPECT_EQ(alert.kind, AlertKind::kNetworkFailure);
  EXPECT_EQ(alert.messageText, controller_->localized(1012));
  EXPECT_EQ(alert.buttons, (std::vector<std::string>{controller_->localized(1014),
                                                     controller_->localized(1013)}));
  EXPECT_TRUE(busyDuringAlert);
  EXPECT_EQ(GetInstallerExitCode(), InstallerExitCode::Failed);
  EXPECT_EQ(ClosingRecords(Reports()),
            (std::vector<std::string>{"log:end_ins", "install:2:download failed"}));
}

// Closing while the download runs puts the window away and reports
// nothing; a forced close cancels the download itself, while the
// controller still lives (its end would cancel too): the worker ends, the
// partial package goes, and no further request is made.
TEST_F(StatesTest, ClosingDuringTheDownload) {
  StartService("Zarvek.zip");
  AddZip();
  // Minutes of transfer: the download ends early only when it is cancelled.
  ASSERT_TRUE(service_->Control("fault", {{"path", "/dl/Zarvek.zip"}, {"fault", "slow"},
                                          {"rate", 8192}}));
  Start();
  ASSERT_TRUE(RunUntil([this] {
    return !window_.progressValues.empty() && window_.progressValues.back() > 0.0;
  }));
  ASSERT_TRUE(controller_->busy());

  EXPECT_FALSE(controller_->windowShouldClose());
  EXPECT_EQ(window_.miniaturized, 1);
  EXPECT_TRUE(window_.alerts.empty());
  EXPECT_EQ(Count(Reports(), "log:ins_quit"), 0u);

  controller_->windowWillClose();
  EXPECT_EQ(GetInstallerExitCode(), InstallerExitCode::UserCancelled);
  // The window has closed: as in the application, whose event loop ends
  // with its last window, nothing the workers post is run any more. The
  // download worker ends by itself once the close has cancelled it.
  ASSERT_TRUE(installer::WaitForWorkers(std::chrono::seconds(60)))
      << "the download went on after the close";
  EXPECT_FALSE(fs::exists(tempDir() + "/ZarvekInstaller/Zarvek.zip"));
  EXPECT_EQ(service_->Records("/dl/Zarvek.zip").size(), 1u);
  controller_.reset();
  EXPECT_TRUE(!fs::exists(installDir()) || fs::is_empty(installDir()));
  EXPECT_EQ(service_->Records("/dl/Zarvek.zip").size(), 1u);

  EXPECT_EQ(ClosingRecords(Reports()),
            (std::vector<std::string>{"log:ins_quit", "install:2:Install cancel"}));
}

// Hosts that answer by policy: a failed download run again from the
// start succeeds once the package is there; without launching, the
// session ends with 3 right after the install.
TEST_F(StatesTest, RetryAfterAFailedDownloadWithoutLaunching) {
  StartService("Zarvek.zip");
  AddZip();
  // The three attempts of the first run fail; the retry's attempt works.
  ASSERT_TRUE(service_->Control("fault", {{"path", "/dl/Zarvek.zip"}, {"fault", "status"},
                                          {"code", 404}, {"count", 3}}));
  window_.onAlert = [this](const installer::AlertRequest& alert) {
    if (alert.networkFailure) {
      installer::PostToMain(controller_.get(), [this] { controller_->retryAfterFailure(); });
    }
  };
  window_.Answer(AlertKind::kFailure, ScriptedWindow::kLastButton);
  installer::SessionOptions options;
  options.launchApplication = false;
  Start(options);
  ASSERT_TRUE(RunUntilTerminated());
  EXPECT_EQ(GetInstallerExitCode(), InstallerExitCode::Completed);
  ASSERT_EQ(window_.alerts.size(), 1u);
  EXPECT_EQ(window_.alerts[0].request.messageText, "HTTP 404");
  EXPECT_TRUE(fs::exists(installedApp()));
  // The session ended where a launch would have been reported: none was
  // asked for.
  ASSERT_FALSE(window_.endings.empty());
  EXPECT_EQ(window_.endings.back().kind, installer::SessionEnding::Kind::kInstalled);
  EXPECT_FALSE(window_.endings.back().launched);
  EXPECT_EQ(window_.endings.back().launchError, "");
  EXPECT_TRUE(Launches().empty());
  const std::vector<std::string> reports = Reports();
  EXPECT_EQ(Count(reports, "log:start_ins"), 2u);
  EXPECT_EQ(ClosingRecords(reports),
            (std::vector<std::string>{"log:end_ins", "install:2:HTTP 404", "log:end_ins"}));
}

// A worker that cannot be started ends the attempt with a message instead
// of leaving it busy for ever.
TEST_F(StatesTest, WorkerThatCannotStartFailsTheAttempt) {
  StartService("Zarvek.zip");
  AddZip();
  installer::SessionOptions options;
  options.launchWorker = [](std::function<void()>, std::string& error) {
    error = "Failed to start a worker thread: Resource temporarily unavailable";
    return false;
  };
  window_.Answer(AlertKind::kFailure, ScriptedWindow::kLastButton);
  Start(options);
  ASSERT_EQ(window_.alerts.size(), 1u);
  EXPECT_EQ(window_.alerts[0].request.messageText,
            "Failed to start a worker thread: Resource temporarily unavailable");
  EXPECT_FALSE(controller_->busy());
  EXPECT_EQ(GetInstallerExitCode(), InstallerExitCode::Failed);
  // The window may close at once: the result has been reported.
  EXPECT_TRUE(controller_->windowShouldClose());
}

// What the bar and the label show for a value, the tip on the way, and the
// right-to-left direction of every alert in Arabic.
TEST_F(StatesTest, ProgressDisplayAndAlertDirection) {
  StartService("Zarvek.zip", {{"mode", "http_error"}});
  window_.Answer(AlertKind::kFailure, ScriptedWindow::kLastButton);
  installer::SessionOptions options;
  options.preferredLanguages = std::vector<std::string>{"ar"};
  Start(options);
  ASSERT_TRUE(RunUntilAlerts(1));
  EXPECT_TRUE(window_.alerts[0].request.rightToLeft);
  EXPECT_TRUE(controller_->usesRtlLayout());

  struct Row {
    double in;
    double bar;
    const char* label;
  };
  const Row rows[] = {
      {45.0, 45.0, "45%"},  {44.5, 44.5, "44%"},  {45.5, 45.5, "46%"},
      {0.4, 0.4, "0%"},     {99.6, 99.6, "100%"}, {-3.0, 0.0, "0%"},
      {150.0, 100.0, "100%"}, {std::nan(""), 0.0, "0%"},
      {std::numeric_limits<double>::infinity(), 100.0, "100%"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    controller_->updateProgressPercent(row.in);
    EXPECT_EQ(window_.progressValues.back(), row.bar);
    EXPECT_EQ(window_.percents.back(), row.label);
  }
}

// The language record keeps valid JSON whatever the tables say.
TEST_F(StatesTest, LanguageRecordEscapesItsValues) {
  const std::string bundle = dir_ / "Quoted.app";
  fs::create_directories(bundle + "/Contents/Resources");
  WriteDictPlist(bundle + "/Contents/Info.plist",
                 {{"CFBundleIdentifier", std::string("com.example.quoted")},
                  {"CFBundleDevelopmentRegion", std::string("en")}});
  fs::copy(std::string(ZARVEK_SOURCE_DIR) + "/resources/en.lproj",
           bundle + "/Contents/Resources/en.lproj", fs::copy_options::recursive);
  WriteFile(bundle + "/Contents/Resources/en.lproj/InfoPlist.strings",
            "\"Language\" = \"en\\\"}\\\\x\";\n");
  StartService("Zarvek.zip", {{"mode", "http_error"}});
  window_.Answer(AlertKind::kFailure, ScriptedWindow::kLastButton);
  installer::SessionOptions options;
  options.bundle = installer::platform::Bundle::bundleWithPath(bundle);
  Start(options);
  Reports();
  const auto params = EventParams("set_language");
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].value("appLanguage", ""), "en\"}\\x");
  EXPECT_FALSE(params[0].value("country", "").empty());
}

TEST(PackageFileName, LastSegmentWithoutQueryOrFragment) {
  const std::pair<const char*, const char*> rows[] = {
      {"https://h/dl/Zarvek_3.1.0.dmg", "Zarvek_3.1.0.dmg"},
      {"https://h/dl/Zarvek.zip?Expires=1&Signature=a/b", "Zarvek.zip"},
      {"https://h/dl/Zarvek.zip#part", "Zarvek.zip"},
      {"https://h/dl/Zarvek.zip?x#y", "Zarvek.zip"},
      {"Zarvek.zip", "Zarvek.zip"},
      {"https://h/dl/", "package"},
      {"https://h/dl/..", "package"},
      {"https://h/dl/.?a=b", "package"},
      {"", "package"},
  };
  for (const auto& [url, name] : rows) {
    EXPECT_EQ(installer::PackageFileNameForUrl(url), name) << url;
  }
}

}  // namespace
}  // namespace zarvek::testing
