// A session whose API host takes its time over every record: the records the
// session's order makes it wait for ("end_ins", the install record) go out
// in that order, one after the other, while the event loop keeps running;
// the controller's end is what waits for them.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exit_code.h"
#include "report/report_queue.h"
#include "session/worker_threads.h"
#include "session_harness.h"

namespace zarvek::testing {
namespace {

using Clock = std::chrono::steady_clock;
using installer::AlertKind;
using installer::GetInstallerExitCode;
using installer::InstallerExitCode;

// How long the service holds each record before it answers and stores it.
constexpr int kReportDelayMs = 2000;
// The longest the event loop may go without a turn: far below one record's
// wait, which it would have to sit out if a record held the main thread.
constexpr auto kLongestStall = std::chrono::milliseconds(1000);

using SlowReportsTest = SessionTest;

// A success and a failure against the slow host: the session reaches its
// end (the termination, the failure alert) while its closing records still
// wait at the host, the event loop never stalls for one of them, and once
// the controller has ended both are at the service in the design's order.
TEST_F(SlowReportsTest, ClosingRecordsWaitOffTheMainThreadAndArriveInOrder) {
  struct Case {
    const char* name;
    bool corrupt;  // every attempt gets damaged bytes: "Package MD5 mismatch."
    InstallerExitCode exitCode;
    std::vector<std::string> closing;
  };
  const Case cases[] = {
      {"success", false, InstallerExitCode::Completed, {"log:end_ins", "install:1:"}},
      {"failure", true, InstallerExitCode::Failed,
       {"log:end_ins", "install:2:Package MD5 mismatch."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextRow();
    StartService("Zarvek.zip", nlohmann::json::object(), {{"reportDelayMs", kReportDelayMs}});
    AddZip();
    if (c.corrupt) {
      ASSERT_TRUE(service_->Control(
          "fault", {{"path", "/dl/Zarvek.zip"}, {"fault", "corrupt"}, {"count", 3}}));
    }
    window_.Answer(AlertKind::kFailure, ScriptedWindow::kLastButton);
    int pendingAtTheEnd = -1;
    window_.onAlert = [&](const installer::AlertRequest&) {
      pendingAtTheEnd = installer::PendingQueuedReports();
    };
    installer::SessionOptions options;
    options.launchApplication = false;
    Start(options);

    Clock::duration stall{};
    ASSERT_TRUE(RunUntil([&] { return terminated_ || !window_.alerts.empty(); }, 60000, &stall))
        << "the session did not end";
    if (terminated_) pendingAtTheEnd = installer::PendingQueuedReports();
    EXPECT_EQ(GetInstallerExitCode(), c.exitCode);
    EXPECT_GE(pendingAtTheEnd, 1) << "the session's end waited for its records";
    EXPECT_LT(stall, kLongestStall);
    ASSERT_TRUE(RunUntil([] { return installer::RunningWorkers() == 0; }));

    const Clock::time_point ending = Clock::now();
    controller_.reset();
    EXPECT_EQ(installer::PendingQueuedReports(), 0) << "the controller ended before its records";
    EXPECT_GT(Clock::now() - ending, std::chrono::milliseconds(kReportDelayMs / 2))
        << "the records were already sent: nothing here waited off the main thread";
    EXPECT_EQ(ClosingRecords(Reports()), c.closing);
  }
}

}  // namespace
}  // namespace zarvek::testing
