// The assembled installer (test build) on a virtual display against a
// reference maker service whose version answer never comes within the test:
// the window is up at once on its start state, and closing it while the
// query waits asks whether to quit (text 1003), as before a session has
// begun. Staying keeps the window; quitting ends the run with 1 without
// waiting for the query, and the cancel records reach the service.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer_on_display.h"
#include "maker_service.h"
#include "platform/strings_table.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;
namespace platform = zarvek::installer::platform;
using Clock = std::chrono::steady_clock;

constexpr char kVersionEndpoint[] = "/api/v1/version/latest";
constexpr int kExitCancelled = 1;
// Longer than the test: the answer never comes while the installer runs.
constexpr int kVersionDelayMs = 600000;
// The window's first paint, from the process start (the bound the start-up
// must meet however slow the version service is).
constexpr auto kFirstPaintBound = std::chrono::seconds(2);
// Quitting must not wait for the query: far below its own 60 s limit.
constexpr int kQuitMs = 20000;
constexpr int kShortMs = 30000;
// The progress tip in the 640x400 window: the bottom panel's 420x16 frame at
// (20, 372), left to right (src/app/window_layout.cpp).
const QRect kTipFrame(20, 372, 420, 16);

// Sockets of process pid connected (ESTABLISHED) to TCP port `port` of any
// address, from /proc: the descriptors the process holds, matched by inode against
// the kernel's connection tables.
int ConnectionsTo(pid_t pid, int port) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (const fs::directory_entry& fd : fs::directory_iterator(proc + "/fd", ec)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(fd.path(), linkError).string();
    if (!linkError && target.rfind("socket:[", 0) == 0) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  int count = 0;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream file(proc + table);
    std::string line;
    std::getline(file, line);  // the header
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const std::size_t colon = remote.rfind(':');
      if (colon == std::string::npos || state != "01" || inodes.count(inode) == 0) continue;
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port) ++count;
    }
  }
  return count;
}

// Pixels of the image darker than the page's white in every channel: text.
int DarkPixels(const QImage& image) {
  int dark = 0;
  for (int y = 0; y < image.height(); ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      if (qRed(row[x]) < 160 && qGreen(row[x]) < 160 && qBlue(row[x]) < 160) ++dark;
    }
  }
  return dark;
}

using HungVersionQueryE2e = InstallerOnDisplay;

// The window up within 2 s of the process start and its tip shown while the
// query waits; closing asks text 1003 (Quit, Cancel): Cancel keeps the
// window and the waiting query, Quit ends the run with 1 at once, the
// version request still unanswered, "ins_quit" and the install record
// "Install cancel" (status 2) at the service.
TEST_F(HungVersionQueryE2e, ClosingWhileTheVersionQueryWaitsAsksThenQuitsWithoutWaiting) {
  std::unique_ptr<MakerService> service = MakerService::Start(
      {{"releases",
        nlohmann::json::array({{{"delayMs", kVersionDelayMs}, {"number", "1.0.0"}}})}});
  ASSERT_TRUE(service);
  const std::string log = *temp_ / "alerts.jsonl";
  windows_->Pump(0);
  const std::size_t firstMap = windows_->maps().size();
  StartInstaller(service->httpsBase(), service->caFile(),
                 {"ZARVEK_ALERT_LOG=" + log, "ZARVEK_ALERT_ANSWERS=1,0"});
  ASSERT_TRUE(installer_);
  const auto pid = static_cast<std::uint32_t>(installer_->pid());

  const std::optional<XWindows::FirstPaint> paint = windows_->WaitForFirstPaint(
      pid, firstMap, installerStarted_ + std::chrono::milliseconds(kShortMs));
  ASSERT_TRUE(paint) << "no painted window of the installer in " << kShortMs / 1000
                     << " s; running: " << InstallerRunning();
  const auto ms = [&](Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - installerStarted_).count();
  };
  std::printf("window mapped %lld ms, painted %lld ms after the process start\n",
              static_cast<long long>(ms(paint->mapped)),
              static_cast<long long>(ms(paint->painted)));
  EXPECT_LE(paint->painted - installerStarted_, kFirstPaintBound)
      << "mapped after " << ms(paint->mapped) << " ms, painted after " << ms(paint->painted)
      << " ms";
  const TopLevelWindow window = paint->window;

  // The start state while the query waits: the tip is written, the query is
  // held open at the service and has had no answer.
  const QRect tip = kTipFrame.translated(window.geometry.topLeft());
  QImage tipImage;
  std::string error;
  EXPECT_TRUE(WaitUntil([&] { return windows_->Capture(tip, tipImage, error) &&
                                     DarkPixels(tipImage) > 20; },
                        kShortMs))
      << "no tip text in the progress tip's frame " << error;
  Screenshot("1-waiting", window.geometry);
  EXPECT_TRUE(WaitUntil([&] { return ConnectionsTo(installer_->pid(), service->httpsPort()) > 0; },
                        kShortMs))
      << "the installer holds no connection to the version service";
  EXPECT_TRUE(JsonLines(log).empty()) << ReadFile(log);

  // Cancel: the question goes, the window and the query stay.
  ASSERT_TRUE(windows_->RequestClose(window.id));
  ASSERT_TRUE(WaitUntil([&] { return JsonLines(log).size() == 1 || !InstallerRunning(); },
                        kShortMs))
      << "closing the window asked nothing";
  ASSERT_TRUE(WaitUntil([&] { return windows_->Dialogs(pid).empty(); }, kShortMs));
  ASSERT_TRUE(InstallerRunning()) << "Cancel ended the installer: " << WaitForExit(0).value_or(-1);
  const std::optional<TopLevelWindow> stays = windows_->MainWindow(pid);
  ASSERT_TRUE(stays) << "Cancel took the window away";
  EXPECT_EQ(stays->id, window.id);
  EXPECT_GT(ConnectionsTo(installer_->pid(), service->httpsPort()), 0)
      << "Cancel gave up the version query";

  // Quit: the run ends with 1 without waiting for the answer.
  const Clock::time_point quit = Clock::now();
  ASSERT_TRUE(windows_->RequestClose(window.id));
  EXPECT_EQ(WaitForExit(kQuitMs), kExitCancelled)
      << "the installer waited for the version query (or ended otherwise)";
  ASSERT_FALSE(InstallerRunning());
  std::printf("ended %lld ms after the close request\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         Clock::now() - quit)
                                         .count()));

  // A version record is stored only once the service answers.
  EXPECT_TRUE(service->Records(kVersionEndpoint).empty()) << "the version query was answered";
  const auto install = service->WaitForRecords("/api/v1/device/install", 1);
  ASSERT_EQ(install.size(), 1u);
  EXPECT_EQ(install[0]["payload"]["record"]["status"], "2");
  EXPECT_EQ(install[0]["payload"]["record"]["comment"], "Install cancel");
  EXPECT_EQ(service->WaitForRecords("/api/v2/device/log", 1, 10000, "ins_quit").size(), 1u);

  platform::StringsTable english = EnglishTexts();
  ASSERT_FALSE(english.empty());
  const std::vector<nlohmann::json> alerts = JsonLines(log);
  ASSERT_EQ(alerts.size(), 2u) << ReadFile(log);
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(alerts[i]["message"], english["T1003"]) << "alert " << i;
    EXPECT_EQ(alerts[i]["buttons"], nlohmann::json::array({english["T1001"], english["T1002"]}))
        << "alert " << i;
    EXPECT_EQ(alerts[i]["answer"], static_cast<int>(1 - i)) << "alert " << i;
  }
}

// The same close against a service that also takes its time over every
// record: the window goes at once, the process stays until the cancel
// records ("ins_quit", then the install record) have been taken, then ends
// with 1.
TEST_F(HungVersionQueryE2e, AConfirmedCloseHidesTheWindowAtOnceAndTheRecordsFollow) {
  constexpr int kReportDelayMs = 2000;
  std::unique_ptr<MakerService> service = MakerService::Start(
      {{"releases", nlohmann::json::array({{{"delayMs", kVersionDelayMs}, {"number", "1.0.0"}}})},
       {"reportDelayMs", kReportDelayMs}});
  ASSERT_TRUE(service);
  const std::string log = *temp_ / "alerts.jsonl";
  StartInstaller(service->httpsBase(), service->caFile(),
                 {"ZARVEK_ALERT_LOG=" + log, "ZARVEK_ALERT_ANSWERS=0"});
  ASSERT_TRUE(installer_);
  const auto pid = static_cast<std::uint32_t>(installer_->pid());
  const std::optional<TopLevelWindow> window = WaitForMainWindow();
  ASSERT_TRUE(window);

  const Clock::time_point close = Clock::now();
  ASSERT_TRUE(windows_->RequestClose(window->id));
  ASSERT_TRUE(WaitUntil([&] { return !windows_->MainWindow(pid) || !InstallerRunning(); },
                        kShortMs));
  const auto hidden = Clock::now() - close;
  EXPECT_TRUE(InstallerRunning()) << "the run ended before its records were taken";
  EXPECT_LT(hidden, std::chrono::milliseconds(kReportDelayMs / 2))
      << "the window stayed while the records went out";
  EXPECT_TRUE(windows_->Dialogs(pid).empty());

  EXPECT_EQ(WaitForExit(kQuitMs), kExitCancelled);
  // "ins_quit" and the install record one after the other, each held.
  EXPECT_GE(Clock::now() - close, std::chrono::milliseconds(2 * kReportDelayMs));
  const auto install = service->WaitForRecords("/api/v1/device/install", 1);
  ASSERT_EQ(install.size(), 1u);
  EXPECT_EQ(install[0]["payload"]["record"]["comment"], "Install cancel");
  EXPECT_EQ(service->WaitForRecords("/api/v2/device/log", 1, 10000, "ins_quit").size(), 1u);
  EXPECT_EQ(JsonLines(log).size(), 1u) << ReadFile(log);
}

}  // namespace
}  // namespace zarvek::testing
