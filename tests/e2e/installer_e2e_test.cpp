// The assembled installer on a virtual display against the reference maker
// service: the window, a whole install of the sample application and its
// launch, closing the window while busy and while idle, and the question
// about a running copy of the application.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer_on_display.h"
#include "maker_service.h"
#include "platform/bundle.h"
#include "platform/plist_file.h"
#include "platform/strings_table.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;
namespace platform = zarvek::installer::platform;

const std::string kPackages = ZARVEK_SAMPLE_PACKAGES;
const std::string kSampleBundle = ZARVEK_SAMPLE_BUNDLE;
constexpr char kPackage[] = "Zarvek.zip";
constexpr int kWindowWidth = 640;
constexpr int kWindowHeight = 400;
constexpr int kExitCompleted = 3;
constexpr int kExitFailed = 4;
constexpr int kInstallMs = 120000;
constexpr int kShortMs = 30000;

// A service whose only release is the sample's ZIP, its bundle carrying
// `identifier`, dripped at a rate that makes its download last about
// `seconds`. `work` is a folder for the repackaging.
std::unique_ptr<MakerService> StartSlowService(double seconds, const std::string& identifier,
                                               const std::string& work,
                                               std::uintmax_t& packageSize) {
  std::unique_ptr<MakerService> service = MakerService::Start(
      {{"releases", nlohmann::json::array({{{"package", kPackage}, {"number", "1.0.0"}}})}});
  if (!service) return nullptr;
  const std::string served = service->packageDir() + "/" + kPackage;
  std::string error;
  EXPECT_TRUE(
      RepackageWithIdentifier(kPackages + "/" + kPackage, served, work, identifier, error))
      << error;
  packageSize = fs::file_size(served);
  const auto rate = static_cast<std::uintmax_t>(static_cast<double>(packageSize) / seconds);
  EXPECT_TRUE(service->Control(
      "fault", {{"path", std::string("/dl/") + kPackage}, {"fault", "slow"}, {"rate", rate}}));
  return service;
}

std::uintmax_t SizeOrZero(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

std::size_t StoredRecords(MakerService& service, const std::string& endpoint) {
  std::string response;
  if (!service.Control("records", {{"endpoint", endpoint}, {"settleMs", 0}}, &response)) return 0;
  const nlohmann::json answer = nlohmann::json::parse(response, nullptr, false);
  return answer.is_object() && answer.contains("records") ? answer["records"].size() : 0;
}

std::string ConfigChannel(const std::string& bundle) {
  const auto config = platform::ReadPlistFile(bundle + "/Contents/Resources/config.plist");
  return config.root ? platform::DictString(config.root.get(), "Channel").value_or("") : "";
}

using InstallerE2e = InstallerOnDisplay;

TEST_F(InstallerE2e, InstallsTheSampleLaunchesItAndExitsCompleted) {
  std::uintmax_t packageSize = 0;
  std::unique_ptr<MakerService> service =
      StartSlowService(4, targetIdentifier(), *temp_ / "package", packageSize);
  ASSERT_TRUE(service);
  StartInstaller(service->httpsBase(), service->caFile());
  ASSERT_TRUE(installer_);

  const std::optional<TopLevelWindow> window = WaitForMainWindow();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->geometry.size(), QSize(kWindowWidth, kWindowHeight));
  // The name, after the percent while the attempt runs.
  EXPECT_TRUE(std::regex_match(window->title, std::regex("([0-9]{1,3}% \u2014 )?Zarvek Installer")))
      << window->title;
  Screenshot("1-start", window->geometry);

  // Pictures only: the download under way, then 100 % (the install result
  // record is sent as the window is set to 100 %, a second before the launch).
  const std::string download = downloadPath(kPackage);
  if (WaitUntil([&] { return SizeOrZero(download) > 0 || !InstallerRunning(); }, kInstallMs) &&
      SizeOrZero(download) < packageSize) {
    Screenshot("2-download", window->geometry);
  }
  if (WaitUntil([&] { return StoredRecords(*service, "/api/v1/device/install") > 0 ||
                             !InstallerRunning(); },
                kInstallMs) &&
      InstallerRunning()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Screenshot("3-done", window->geometry);
  }

  EXPECT_EQ(WaitForExit(kInstallMs), kExitCompleted);
  const auto info = platform::ReadPlistFile(installedApp() + "/Contents/Info.plist");
  ASSERT_TRUE(info.root) << "nothing installed at " << installedApp();
  EXPECT_EQ(platform::DictString(info.root.get(), "CFBundleIdentifier"), targetIdentifier());
  EXPECT_EQ(platform::DictString(info.root.get(), "ZarvekChannel"), ConfigChannel(bundle()));

  std::vector<pid_t> samples;
  ASSERT_TRUE(WaitUntil([&] { return !(samples = LaunchedSamples()).empty(); }, kShortMs))
      << "the installed sample was not started";
  EXPECT_EQ(samples.size(), 1u);
  const auto samplePid = static_cast<std::uint32_t>(samples.front());
  const std::optional<TopLevelWindow> app =
      windows_->WaitForPainted([&] { return windows_->MainWindow(samplePid); }, 60000);
  ASSERT_TRUE(app) << "the sample (process " << samplePid << ") shows no window";
  Screenshot("4-app", app->geometry);

  const auto records = service->WaitForRecords("/api/v1/device/install", 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["payload"]["record"]["status"], "1");
}

TEST_F(InstallerE2e, ClosingDuringTheDownloadMiniaturisesAndTheInstallCompletes) {
  std::uintmax_t packageSize = 0;
  std::unique_ptr<MakerService> service =
      StartSlowService(10, targetIdentifier(), *temp_ / "package", packageSize);
  ASSERT_TRUE(service);
  StartInstaller(service->httpsBase(), service->caFile());
  ASSERT_TRUE(installer_);
  const std::optional<TopLevelWindow> window = WaitForMainWindow();
  ASSERT_TRUE(window);
  // The window comes before the version answer: close it once the
  // download runs.
  ASSERT_TRUE(WaitUntil([&] { return SizeOrZero(downloadPath(kPackage)) > 0; }, kShortMs))
      << "the download did not start";
  ASSERT_LT(SizeOrZero(downloadPath(kPackage)), packageSize)
      << "the download ended before the window could be closed";

  ASSERT_TRUE(windows_->RequestClose(window->id));
  // Without a window manager the request to iconify reaches the root and
  // nobody acts on it: the window stays mapped, the request is what shows.
  EXPECT_TRUE(windows_->WaitFor(
      [&] {
        const auto& requests = windows_->iconifyRequests();
        return std::find(requests.begin(), requests.end(), window->id) != requests.end();
      },
      kShortMs))
      << "closing the busy window asked for no iconify";
  EXPECT_TRUE(InstallerRunning());
  EXPECT_TRUE(windows_->Dialogs(static_cast<std::uint32_t>(installer_->pid())).empty())
      << "closing while busy asked a question";
  Screenshot("after-close", window->geometry);

  EXPECT_EQ(WaitForExit(kInstallMs), kExitCompleted);
  EXPECT_TRUE(WaitUntil([&] { return !LaunchedSamples().empty(); }, kShortMs))
      << "the installed sample was not started";
}

// Idle without a result: the install folder cannot be made (its parent is a
// file), so the session fails before it starts and stays open. Closing then
// asks whether to quit; a failure after the session started would have
// closed the window at once.
void MakeUncreatableInstallDir(const TempDir& temp, std::string& installDir) {
  WriteFile(temp / "a-file", "not a folder");
  installDir = temp / "a-file/Applications";
}

// With a person: the failure alert, then the question of closing, which
// keeps the installer running until it is answered; the window manager's
// close button on the question answers it with its last button (stay),
// Return with its first (quit).
TEST_F(InstallerE2e, ClosingWhenIdleAsksAndWaitsForTheAnswer) {
  MakeUncreatableInstallDir(*temp_, installDir_);
  StartInstaller(refusingHost(), "");
  ASSERT_TRUE(installer_);
  // Asked over the window once the version service has answered.
  const std::optional<TopLevelWindow> failure = WaitForDialog();
  ASSERT_TRUE(failure);
  Screenshot("1-failure-alert", failure->geometry);
  ASSERT_TRUE(windows_->RequestClose(failure->id));
  const std::optional<TopLevelWindow> window = WaitForMainWindow();
  ASSERT_TRUE(window);
  EXPECT_TRUE(windows_->Dialogs(static_cast<std::uint32_t>(installer_->pid())).empty());
  Screenshot("2-idle", window->geometry);

  ASSERT_TRUE(windows_->RequestClose(window->id));
  const std::optional<TopLevelWindow> question = WaitForDialog(failure->id);
  ASSERT_TRUE(question);
  Screenshot("3-close-question", window->geometry.united(question->geometry));
  EXPECT_TRUE(InstallerRunning());
  ASSERT_TRUE(windows_->RequestClose(question->id));
  ASSERT_TRUE(WaitForNoDialog()) << "the question stayed after its window was closed";
  EXPECT_TRUE(InstallerRunning()) << "the installer quit on the question's last button";
  EXPECT_TRUE(windows_->MainWindow(static_cast<std::uint32_t>(installer_->pid())));

  ASSERT_TRUE(windows_->RequestClose(window->id));
  const std::optional<TopLevelWindow> again = WaitForDialog();
  ASSERT_TRUE(again);
  EXPECT_TRUE(InstallerRunning());
  ASSERT_TRUE(windows_->PressReturn(again->id));
  // The failure stored before is the exit status; quitting does not replace it.
  EXPECT_EQ(WaitForExit(kShortMs), kExitFailed);
}

// The same closing, answered by the test build's alert hook, which logs each
// alert: the question is text 1003 with the buttons 1001 and 1002.
TEST_F(InstallerE2e, ClosingWhenIdleAsksText1003) {
  MakeUncreatableInstallDir(*temp_, installDir_);
  const std::string log = *temp_ / "alerts.jsonl";
  StartInstaller(refusingHost(), "", {"ZARVEK_ALERT_LOG=" + log, "ZARVEK_ALERT_ANSWERS=0,1,0"},
                 InstallerBuild::kTestHooks);
  ASSERT_TRUE(installer_);
  const std::optional<TopLevelWindow> window = WaitForMainWindow();
  ASSERT_TRUE(window);
  // The failure comes over the window once the version service has answered.
  ASSERT_TRUE(WaitUntil([&] { return JsonLines(log).size() == 1; }, kShortMs));

  ASSERT_TRUE(windows_->RequestClose(window->id));  // answered 1: stay
  ASSERT_TRUE(WaitUntil([&] { return JsonLines(log).size() == 2; }, kShortMs));
  // The line is written as the answer is given: the next close goes to the
  // window once the question has gone, not while it is being taken down.
  const auto pid = static_cast<std::uint32_t>(installer_->pid());
  ASSERT_TRUE(WaitUntil([&] { return windows_->Dialogs(pid).empty(); }, kShortMs));
  EXPECT_TRUE(InstallerRunning());
  ASSERT_TRUE(windows_->RequestClose(window->id));  // answered 0: quit
  EXPECT_EQ(WaitForExit(kShortMs), kExitFailed);

  platform::StringsTable english = EnglishTexts();
  ASSERT_FALSE(english.empty());
  const std::vector<nlohmann::json> alerts = JsonLines(log);
  ASSERT_EQ(alerts.size(), 3u) << ReadFile(log);
  EXPECT_EQ(alerts[0]["message"], english["T1005"]);
  EXPECT_EQ(alerts[0]["buttons"], nlohmann::json::array({english["T1013"]}));
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(alerts[i]["message"], english["T1003"]) << "alert " << i;
    EXPECT_EQ(alerts[i]["buttons"], nlohmann::json::array({english["T1001"], english["T1002"]}))
        << "alert " << i;
  }
}

// A Zarvek that runs: the sample bundle copied to `app` with `identifier`
// (the installer looks for running copies by the installed bundle's
// identifier), its executable started on `display`. nullptr with a text in
// error.
std::unique_ptr<ChildProcess> StartRunningCopy(const std::string& app,
                                               const std::string& identifier,
                                               const std::string& display,
                                               const std::string& log, std::string& error) {
  std::error_code ec;
  fs::create_directories(fs::path(app).parent_path(), ec);
  fs::copy(kSampleBundle, app, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    error = "cannot copy " + kSampleBundle + ": " + ec.message();
    return nullptr;
  }
  if (!SetBundleIdentifier(app, identifier, error)) {
    return nullptr;
  }
  const std::optional<platform::Bundle> copy = platform::Bundle::bundleWithPath(app);
  if (!copy) {
    error = "no bundle at " + app;
    return nullptr;
  }
  return ChildProcess::Start({copy->executablePath()},
                             EnvironmentWith({"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb"}), log,
                             error);
}

// The question about a running Zarvek, ended by the window manager's close
// button, means "try again": it is asked anew while Zarvek runs and the
// install goes on once Zarvek has quit; it never cancels the installation
// (the last button's answer, exit 1).
TEST_F(InstallerE2e, ClosingTheRunningApplicationQuestionChecksAgain) {
  std::string error;
  std::unique_ptr<ChildProcess> running =
      StartRunningCopy(installedApp(), targetIdentifier(), display_->name(),
                       *temp_ / "zarvek.log", error);
  ASSERT_TRUE(running) << error;
  StartInstaller(refusingHost(), "");
  ASSERT_TRUE(installer_);
  const auto pid = static_cast<std::uint32_t>(installer_->pid());

  // Once the version service has answered, the session asks over the
  // window whether to install again (Return: yes), then, as the installed
  // copy runs, about the running Zarvek.
  const std::optional<TopLevelWindow> installed = WaitForDialog();
  ASSERT_TRUE(installed);
  const std::optional<TopLevelWindow> main = windows_->MainWindow(pid);
  ASSERT_TRUE(main) << "the question came before the window";
  // Both questions belong to the window: the window manager keeps them over
  // it and a screen reader announces them as its dialogs.
  EXPECT_EQ(installed->transientFor, main->id);
  ASSERT_TRUE(windows_->PressReturn(installed->id));
  const std::optional<TopLevelWindow> question = WaitForDialog(installed->id);
  ASSERT_TRUE(question);
  EXPECT_EQ(question->transientFor, main->id);
  Screenshot("1-running-question", question->geometry);

  ASSERT_TRUE(windows_->RequestClose(question->id));
  const std::optional<TopLevelWindow> again = WaitForDialog(question->id);
  // Had the installation gone on, this would be its failure, and no failure
  // would follow below.
  ASSERT_TRUE(again) << "closing the question ended the installer: " << WaitForExit(0).value_or(-1);

  running.reset();  // Zarvek is gone
  ASSERT_TRUE(windows_->RequestClose(again->id));
  // The attempt runs: its version query is refused and the window shows
  // the failure, which ends the installer when the window is closed.
  const std::optional<TopLevelWindow> window = WaitForMainWindow();
  ASSERT_TRUE(window);
  const std::optional<TopLevelWindow> failure = WaitForDialog(again->id);
  ASSERT_TRUE(failure);
  ASSERT_TRUE(windows_->RequestClose(failure->id));
  ASSERT_TRUE(WaitForNoDialog());
  ASSERT_TRUE(windows_->RequestClose(window->id));
  EXPECT_EQ(WaitForExit(kShortMs), kExitFailed);
}

}  // namespace
}  // namespace zarvek::testing
