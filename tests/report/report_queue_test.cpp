// Records handed to a queue: the caller never waits for the host, the wire
// sees them in the order of the calls, and the queue's end waits for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "maker_service.h"
#include "report/http_post.h"
#include "report/network_reporter.h"
#include "report/report_queue.h"
#include "reporter_test_support.h"

namespace zarvek::installer {
namespace {

using zarvek::testing::MakerService;

// One thread runs the sends one after the other, in order, and the end of
// the queue runs whatever is still waiting before it returns.
TEST(ReportQueueOrder, SendsRunOneAtATimeInOrderAndTheEndWaitsForThem) {
  std::mutex mutex;
  std::vector<int> ran;
  int running = 0;
  int mostAtOnce = 0;
  std::thread::id sender;
  bool oneThread = true;
  {
    ReportQueue queue;
    for (int i = 0; i < 20; ++i) {
      queue.Enqueue([&, i] {
        {
          std::lock_guard lock(mutex);
          mostAtOnce = std::max(mostAtOnce, ++running);
          if (sender == std::thread::id()) sender = std::this_thread::get_id();
          oneThread = oneThread && sender == std::this_thread::get_id();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
        std::lock_guard lock(mutex);
        --running;
        ran.push_back(i);
      });
    }
  }
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(ran, expected);
  EXPECT_EQ(mostAtOnce, 1);
  EXPECT_TRUE(oneThread);
  EXPECT_NE(sender, std::this_thread::get_id());
  EXPECT_EQ(PendingQueuedReports(), 0);
}

// Against a host that takes the connection and never answers, the closing
// records return to their caller at once and wait in the queue, counted as
// posts under way; they end when the host goes.
TEST(QueuedReporter, TheCallerNeverWaitsForASilentHost) {
  test::SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  auto queue = std::make_shared<ReportQueue>();
  NetworkReporter reporter(
      test::TestConfig("https://127.0.0.1:" + std::to_string(listener.port())),
      ReportLimits{600, 600, 600}, queue);
  auto calls = std::async(std::launch::async, [&] {
    reporter.ReportLog(NetLogType::EndIns, "{\"state\":false}", false);
    reporter.ReportInstall(2, "Install failed", true);
    reporter.ReportLog(NetLogType::InsQuit, "{}", false);
  });
  // Without the queue the first record alone would hold the caller until
  // the host closes.
  ASSERT_EQ(calls.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(PendingQueuedReports(), 3);
  EXPECT_EQ(RunningBackgroundPosts(), 3);
  listener.Close();
  queue->WaitUntilIdle();
  EXPECT_EQ(PendingQueuedReports(), 0);
}

// The order on the wire is the order of the calls: each closing record
// arrives after everything handed over before it, and a background record
// handed over after a closing one starts only once that one has been sent.
TEST(QueuedReporter, RecordsArriveInTheOrderOfTheCalls) {
  auto service = MakerService::Start();
  ASSERT_NE(service, nullptr);
  test::UseServiceTrust(service->caFile());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(service->Control("clear-records", nlohmann::json::object()));
    {
      NetworkReporter reporter(test::TestConfig(service->httpsBase()), ReportLimits{},
                               std::make_shared<ReportQueue>());
      reporter.ReportLog(NetLogType::StartIns, "{}", false);
      reporter.ReportLog(NetLogType::EndIns, "{\"state\":false}", false);
      reporter.ReportInstall(2, "download failed", true);
      reporter.ReportLog(NetLogType::SetLanguage, "{}", false);
      reporter.ReportLog(NetLogType::InsQuit, "{}", false);
    }
    ASSERT_TRUE(test::WaitForBackgroundPosts(std::chrono::seconds(30)));
    std::vector<std::string> order;
    for (const nlohmann::json& record : service->Records()) {
      const std::string endpoint = record.value("endpoint", "");
      if (endpoint == "/api/v2/device/log") order.push_back(record.value("event", ""));
      if (endpoint == "/api/v1/device/install") order.push_back("install");
    }
    ASSERT_EQ(order.size(), 5u);
    const auto at = [&order](const char* name) {
      return std::find(order.begin(), order.end(), name) - order.begin();
    };
    // start_ins goes in the background and may arrive after end_ins; the
    // background set_language and the closing ins_quit both follow the
    // install record and may pass each other.
    EXPECT_LT(at("end_ins"), at("install"));
    EXPECT_LT(at("install"), at("set_language"));
    EXPECT_LT(at("install"), at("ins_quit"));
  }
  platform::SetRuntimeSettings({});
}

}  // namespace
}  // namespace zarvek::installer
