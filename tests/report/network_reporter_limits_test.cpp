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

// Hosts that take the connection and never answer hold a synchronous post for
// at most its limits: 15 seconds while connecting (the TLS handshake belongs
// to the connection), 20 seconds in all. The debug upload has the same
// connect limit (its 120 seconds in all are not waited out here).
TEST(ReporterTimeLimits, SilentHostsHoldSynchronousPostsForAtMostTheirLimits) {
  test::SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string port = std::to_string(listener.port());
  zarvek::testing::TempDir folder;
  const std::string log = folder / "download_debug_1.log";
  zarvek::testing::WriteFile(log, "trace\n");

  auto handshake = std::async(std::launch::async, [&] {
    NetworkReporter reporter(test::TestConfig("https://127.0.0.1:" + port));
    return SecondsToRun([&] { reporter.ReportLog(NetLogType::InsQuit, "{}", false); });
  });
  auto answer = std::async(std::launch::async, [&] {
    NetworkReporter reporter(test::TestConfig("http://127.0.0.1:" + port));
    return SecondsToRun([&] { reporter.ReportInstall(2, "Install cancel", true); });
  });

  auto upload = std::async(std::launch::async, [&] {
    NetworkReporter reporter(test::TestConfig("https://127.0.0.1:" + port));
    return SecondsToRun([&] { reporter.UploadDebugReport(log); });
  });

  const double connecting = handshake.get();
  const double waiting = answer.get();
  const double uploading = upload.get();
  EXPECT_GE(connecting, 14.5);
  EXPECT_LT(connecting, 17.0);
  EXPECT_GE(waiting, 19.5);
  EXPECT_LT(waiting, 22.0);
  EXPECT_GE(uploading, 14.5);
  EXPECT_LT(uploading, 17.0);
}

}  // namespace
}  // namespace zarvek::installer
