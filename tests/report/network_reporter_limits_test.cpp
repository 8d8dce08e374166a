#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "report/network_reporter.h"
#include "reporter_test_support.h"
#include "temp_dir.h"

namespace zarvek::installer {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsToRun(const std::function<void()>& work) {
  const auto started = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - started).count();
}

TEST(ReporterTimeLimits, DefaultsAreFifteenSecondsToConnectTwentyForARecordAndTwoMinutesToUpload) {
  const ReportLimits limits;
  EXPECT_EQ(limits.connectSeconds, 15);
  EXPECT_EQ(limits.postSeconds, 20);
  EXPECT_EQ(limits.uploadSeconds, 120);
}

// A host that takes the connection and never answers holds a synchronous
// transfer for its limit: the connect limit while connecting (the TLS
// handshake belongs to the connection), else the post limit for a record and
// the upload limit for the debug upload. The limits are short and seconds
// apart, so each window tells one limit from the others on a busy machine;
// each transfer is timed from its own call.
TEST(ReporterTimeLimits, SilentHostsHoldEachTransferForItsOwnLimit) {
  test::SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string port = std::to_string(listener.port());
  const ReportLimits limits{1, 5, 9};
  zarvek::testing::TempDir folder;
  const std::string log = folder / "download_debug_1.log";
  zarvek::testing::WriteFile(log, "trace\n");

  const auto timed = [&](const std::string& scheme, std::function<void(NetworkReporter&)> send) {
    return std::async(std::launch::async, [&, scheme, send] {
      NetworkReporter reporter(test::TestConfig(scheme + "://127.0.0.1:" + port), limits);
      return SecondsToRun([&] { send(reporter); });
    });
  };
  auto handshake = timed("https", [](NetworkReporter& r) { r.ReportLog(NetLogType::InsQuit, "{}", false); });
  auto answer = timed("http", [](NetworkReporter& r) { r.ReportInstall(2, "Install cancel", true); });
  auto uploadHandshake = timed("https", [&](NetworkReporter& r) { r.UploadDebugReport(log); });
  auto uploadAnswer = timed("http", [&](NetworkReporter& r) { r.UploadDebugReport(log); });

  const double connecting = handshake.get();
  EXPECT_GE(connecting, 0.9);
  EXPECT_LT(connecting, 4.5);
  const double waiting = answer.get();
  EXPECT_GE(waiting, 4.9);
  EXPECT_LT(waiting, 8.5);
  const double uploadConnecting = uploadHandshake.get();
  EXPECT_GE(uploadConnecting, 0.9);
  EXPECT_LT(uploadConnecting, 4.5);
  const double uploading = uploadAnswer.get();
  EXPECT_GE(uploading, 8.9);
  EXPECT_LT(uploading, 19.0);
}

}  // namespace
}  // namespace zarvek::installer
