// Whole installation attempts, driven by a scripted window against the
// reference maker service with the real tools and packages.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exit_code.h"
#include "install_test_support.h"
#include "platform/plist_file.h"
#include "session/worker_threads.h"
#include "session_harness.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;
using installer::AlertKind;
using installer::DownloadInfo;
using installer::GetInstallerExitCode;
using installer::InstallerExitCode;

std::string Channel(const std::string& app) {
  auto read = installer::platform::ReadPlistFile(app + "/Contents/Info.plist");
  if (!read.root) return "";
  return installer::platform::DictString(read.root.get(), "ZarvekChannel").value_or("");
}

using FlowTest = SessionTest;

// A fresh install of each package kind the service serves: downloaded,
// installed, stamped, launched, ended with 3, reported once.
TEST_F(FlowTest, FreshInstallOfEachPackageKind) {
  struct Case {
    const char* name;
    bool diskImage;
    const char* file;
  };
  const Case cases[] = {
      {"zip", false, "Zarvek.zip"},
      {"disk image", true, "Zarvek.dmg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextRow();
    StartService(c.file);
    if (c.diskImage) {
      AddDiskImage(c.file);
    } else {
      AddZip(c.file);
    }
    Start();
    ASSERT_TRUE(RunUntilTerminated()) << "alerts: " << window_.alerts.size();

    EXPECT_TRUE(window_.alerts.empty());
    EXPECT_EQ(GetInstallerExitCode(), InstallerExitCode::Completed);
    EXPECT_EQ(Channel(installedApp()), "official");
    EXPECT_TRUE(RunUntil([this] { return Launches().size() == 1; }, 10000));
    EXPECT_EQ(controller_->installedAppPath(), installedApp());
    // The package did its work and is gone (one that failed to install
    // stays, under the link's last segment: see the failures below).
    EXPECT_FALSE(fs::exists(tempDir() + "/ZarvekInstaller/" + c.file));
    // The version answer's number travels in every later record.
    EXPECT_EQ(controller_->config().installVersion, "3.1.0");

    // Progress: 0, the download up to 90, then 95 and 100; the tip ends on
    // the completion text.
    ASSERT_GE(window_.progressValues.size(), 4u);
    EXPECT_EQ(window_.progressValues.front(), 0.0);
    EXPECT_EQ(window_.percents.front(), "0%");
    const std::size_t n = window_.progressValues.size();
    EXPECT_EQ(window_.progressValues[n - 3], 90.0);
    EXPECT_EQ(window_.progressValues[n - 2], 95.0);
    EXPECT_EQ(window_.progressValues[n - 1], 100.0);
    EXPECT_EQ(window_.percents.back(), "100%");
    EXPECT_EQ(window_.tips.back(), controller_->localizedKey("install_complete"));
    for (std::size_t i = 0; i + 2 < n; ++i) EXPECT_LE(window_.progressValues[i], 90.0);

    const std::vector<std::string> reports = Reports();
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "log:ins_open"), 1);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "log:set_language"), 1);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "log:start_ins"), 1);
    // The closing records, in this order; no quit after success.
    EXPECT_EQ(ClosingRecords(reports), (std::vector<std::string>{"log:end_ins", "install:1:"}));
    EXPECT_EQ(EventParams("end_ins").at(0).value("state", false), true);

    // Closing after completion asks nothing and sends nothing.
    EXPECT_TRUE(controller_->windowShouldClose());
    controller_->windowWillClose();
    EXPECT_EQ(Reports().size(), reports.size());
    EXPECT_EQ(GetInstallerExitCode(), InstallerExitCode::Completed);
    controller_.reset();
  }
}

// Install Again on the failure of a damaged download runs the whole attempt
// again, which installs.
TEST_F(FlowTest, InstallAgainAfterADamagedDownloadInstalls) {
  StartService("Zarvek.zip");
  AddZip();
  // The three attempts of the first download get damaged bytes.
  ASSERT_TRUE(service_->Control(
      "fault", {{"path", "/dl/Zarvek.zip"}, {"fault", "corrupt"}, {"count", 3}}));
  window_.Answer(AlertKind::kFailure, 0);
  Start();
  ASSERT_TRUE(RunUntilTerminated());
  ASSERT_EQ(window_.alerts.size(), 1u);
  EXPECT_EQ(window_.alerts[0].request.messageText, "Package MD5 mismatch.");
  EXPECT_EQ(GetInstallerExitCode(), InstallerExitCode::Completed);
  EXPECT_EQ(Channel(installedApp()), "official");
  EXPECT_EQ(service_->Records("/dl/Zarvek.zip").size(), 4u);
}

// Every failure of an attempt: its alert text, the exit code, and what the
// service heard.
TEST_F(FlowTest, FailuresShowTheirTextAndReportOnce) {
  struct Case {
    const char* name;
    nlohmann::json release;      // extra members of the release
    nlohmann::json fault;        // a package fault, or null
    bool packageIsZip = true;    // false: a ZIP without the app bundle
    bool blockInstallDir = false;
    const char* messagePrefix;   // empty: the text of id 1005
    bool uploaded = false;       // the download's trace reached the service before the alert
    // The line under the text: the key of its localised advice; empty: none,
    // "folder": the install folder and why it cannot be used.
    std::string advice;
  };
  const Case cases[] = {
      {"version query fails", {{"mode", "http_error"}, {"httpStatus", 500}}, nullptr, true, false,
       "Failed to fetch download info from version API: ", false, "failure_network_advice"},
      {"package corrupted", {}, {{"fault", "corrupt"}}, true, false, "Package MD5 mismatch.", true,
       "failure_checksum_advice"},
      {"package missing", {}, {{"fault", "status"}, {"code", 404}}, true, false, "HTTP 404", true,
       "failure_network_advice"},
      {"no bundle in the package", {}, nullptr, false, false, "Application bundle not found in package.",
       false, ""},
      {"install folder cannot be made", {}, nullptr, true, true, "", false, "folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextRow();
    StartService("Zarvek.zip", c.release);
    if (c.packageIsZip) {
      AddZip();
    } else {
      WriteFile(dir_ / "nobundle/readme.txt", NoiseBytes(1536 * 1024, 3));
      Shell("cd " + ShellQuote(dir_ / "nobundle") + " && zip -q -r " +
            ShellQuote(service_->packageDir() + "/Zarvek.zip") + " .");
    }
    if (!c.fault.is_null()) {
      nlohmann::json fault = c.fault;
      fault["path"] = "/dl/Zarvek.zip";
      ASSERT_TRUE(service_->Control("fault", fault));
    }
    if (c.blockInstallDir) {
      WriteFile(dir_ / "Applications", "a file where the folder should be");
    }
    bool uploadSeenAtAlert = false;
    window_.onAlert = [&](const installer::AlertRequest&) {
      uploadSeenAtAlert = !service_->Records("/api/v1/upload/report").empty();
    };
    window_.Answer(AlertKind::kFailure, ScriptedWindow::kLastButton);
    Start();
    ASSERT_TRUE(RunUntilAlerts(1));
    // Every worker has ended and what it posted has run: a second alert
    // would have been shown by now.
    ASSERT_TRUE(RunUntilWorkersEnded());

    ASSERT_EQ(window_.alerts.size(), 1u);
    const auto& alert = window_.alerts[0].request;
    EXPECT_EQ(alert.kind, AlertKind::kFailure);
    const std::string expected =
        *c.messagePrefix ? std::string(c.messagePrefix) : controller_->localized(1005);
    EXPECT_EQ(alert.messageText.rfind(expected, 0), 0u) << alert.messageText;
    // A failure that another attempt may mend also offers to install again.
    EXPECT_EQ(alert.buttons,
              alert.networkFailure
                  ? (std::vector<std::string>{controller_->localized(1014),
                                              controller_->localized(1013)})
                  : std::vector<std::string>{controller_->localized(1013)});
    if (c.advice == "folder") {
      EXPECT_EQ(alert.informativeText.rfind(installDir() + ": ", 0), 0u) << alert.informativeText;
      EXPECT_GT(alert.informativeText.size(), installDir().size() + 2) << "and why";
    } else {
      EXPECT_EQ(alert.informativeText, c.advice.empty() ? "" : controller_->localizedKey(c.advice));
    }
    // The window no longer shows the last step as if it were going on.
    ASSERT_FALSE(window_.tips.empty());
    EXPECT_EQ(window_.tips.back(), controller_->localizedKey("failed_tip"));
    EXPECT_FALSE(controller_->busy());
    EXPECT_FALSE(terminated_);
    EXPECT_EQ(GetInstallerExitCode(), InstallerExitCode::Failed);
    EXPECT_EQ(uploadSeenAtAlert, c.uploaded);
    if (!c.packageIsZip) {
      // A package that could not be installed stays for a look, named by
      // the link's last segment.
      EXPECT_TRUE(fs::exists(tempDir() + "/ZarvekInstaller/Zarvek.zip"));
    }
    // A failed download or version query is offered to policy hosts as
    // retryable; a package or folder that is wrong is not.
    const bool versionFailed =
        c.release.is_object() && c.release.value("mode", "") == "http_error";
    EXPECT_EQ(alert.networkFailure, c.uploaded || versionFailed);

    std::vector<std::string> reports = Reports();
    const bool started = !c.blockInstallDir;
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "log:start_ins"), started ? 1 : 0);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "log:set_language"), started ? 1 : 0);
    if (started) {
      // The record carries the alert's text.
      const auto endParams = EventParams("end_ins");
      ASSERT_EQ(endParams.size(), 1u);
      EXPECT_EQ(endParams[0].value("state", true), false);
      EXPECT_EQ(endParams[0].value("errorMsg", ""), alert.messageText);
      EXPECT_EQ(ClosingRecords(reports),
                (std::vector<std::string>{"log:end_ins", "install:2:" + alert.messageText}));
    } else {
      EXPECT_TRUE(ClosingRecords(reports).empty());
    }

    // Closing afterwards: a reported failure closes at once and sends
    // nothing; an attempt that never started asks first, then cancels.
    if (started) {
      EXPECT_TRUE(controller_->windowShouldClose());
      controller_->windowWillClose();
      EXPECT_EQ(Reports(), reports);
    } else {
      window_.Answer(AlertKind::kCloseConfirmation, 1);
      EXPECT_FALSE(controller_->windowShouldClose());
      window_.Answer(AlertKind::kCloseConfirmation, 0);
      EXPECT_TRUE(controller_->windowShouldClose());
      EXPECT_EQ(window_.alerts.back().request.messageText, controller_->localized(1003));
      EXPECT_EQ(window_.alerts.back().request.buttons,
                (std::vector<std::string>{controller_->localized(1001),
                                          controller_->localized(1002)}));
      controller_->windowWillClose();
      reports.push_back("log:ins_quit");
      reports.push_back("install:2:Install cancel");
      EXPECT_EQ(Reports(), reports);
    }
    EXPECT_EQ(GetInstallerExitCode(), InstallerExitCode::Failed);
    controller_.reset();
  }
}

}  // namespace
}  // namespace zarvek::testing
