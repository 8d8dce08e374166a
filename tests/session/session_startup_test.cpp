// The start of a session while the version service is slow or silent: the
// window is built at once, the session begins only once the service has
// answered, and a close or a signal before that ends it without waiting for
// the query.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exit_code.h"
#include "session/worker_threads.h"
#include "session_harness.h"

namespace zarvek::testing {
namespace {

using installer::AlertKind;
using installer::GetInstallerExitCode;
using installer::InstallerExitCode;

using StartupTest = SessionTest;

// Far longer than the query's own 60 s limit: the service never answers
// within the test.
constexpr int kSilentMs = 600000;

// A slow answer: the views and the connecting tip come first and nothing is
// reported before the answer; then the session runs as it always has, its
// first record "ins_open" after the query.
TEST_F(StartupTest, TheWindowComesFirstAndTheSessionBeginsAtTheAnswer) {
  StartService("Zarvek.zip", {{"delayMs", 1500}});
  AddZip();
  installer::SessionOptions options;
  options.launchApplication = false;
  StartWithoutWaiting(options);

  EXPECT_EQ(window_.viewsBuilt, 1);
  ASSERT_FALSE(window_.tips.empty());
  EXPECT_EQ(window_.tips.back(), controller_->localizedKey("connecting_tip"));
  EXPECT_TRUE(controller_->waitingForVersion());
  EXPECT_FALSE(controller_->busy());
  EXPECT_TRUE(service_->Records("/api/v2/device/log").empty());

  ASSERT_TRUE(RunUntilTerminated());
  EXPECT_EQ(GetInstallerExitCode(), InstallerExitCode::Completed);
  // The tip went from connecting to "preparing" (text 10), then on.
  ASSERT_GE(window_.tips.size(), 3u);
  EXPECT_EQ(window_.tips[1], controller_->localized(10));
  EXPECT_EQ(controller_->config().installVersion, "3.1.0");

  const std::vector<std::string> reports = Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), "log:ins_open");
  EXPECT_EQ(ClosingRecords(reports), (std::vector<std::string>{"log:end_ins", "install:1:"}));
  // Every record carries the version the service reported.
  for (const nlohmann::json& record : service_->Records("/api/v2/device/log")) {
    EXPECT_EQ(record["headers"].value("x-zq-version", ""), "3.1.0") << record.dump();
  }
}

// Cancel at the close question keeps the window and the wait; the session
// begins when the service answers, also when the answer comes while the
// question is still up (then once it has gone, never under it).
TEST_F(StartupTest, StayingAtTheCloseQuestionKeepsWaitingForTheAnswer) {
  struct Case {
    const char* name;
    bool answerDuringQuestion;
  };
  const Case cases[] = {{"answer after the question", false},
                        {"answer during the question", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextRow();
    StartService("Zarvek.zip", {{"delayMs", 1500}});
    AddZip();
    window_.Answer(AlertKind::kCloseConfirmation, 1);
    bool beganUnderTheQuestion = false;
    window_.onAlert = [&](const installer::AlertRequest&) {
      if (!c.answerDuringQuestion) return;
      // The question stays up until the query's worker has answered and
      // its answer has been through the event loop.
      ASSERT_TRUE(RunUntilWorkersEnded());
      beganUnderTheQuestion = controller_->busy() || !controller_->waitingForVersion();
    };
    installer::SessionOptions options;
    options.launchApplication = false;
    StartWithoutWaiting(options);
    ASSERT_TRUE(controller_->waitingForVersion());
    EXPECT_FALSE(controller_->windowShouldClose());
    EXPECT_FALSE(beganUnderTheQuestion);
    EXPECT_TRUE(controller_->waitingForVersion());
    EXPECT_FALSE(controller_->busy());
    EXPECT_TRUE(service_->Records("/api/v2/device/log").empty());

    ASSERT_TRUE(RunUntilTerminated());
    EXPECT_EQ(GetInstallerExitCode(), InstallerExitCode::Completed);
    EXPECT_EQ(window_.AlertKinds(), std::vector<AlertKind>{AlertKind::kCloseConfirmation});
    EXPECT_EQ(ClosingRecords(Reports()),
              (std::vector<std::string>{"log:end_ins", "install:1:"}));
    controller_.reset();
  }
}

// The service never answers and the session is ended before it does: by a
// confirmed close or by a signal. Either way the query is cancelled (its
// worker ends long before the query's own limit), the session never
// begins, and the cancel goes out as for any session that had not started.
// Last in this file: the signal's cancel stops every later tool of the
// process, as it does on the product's way out.
TEST_F(StartupTest, EndingWhileTheServiceIsSilent) {
  enum class Ending { kClose, kSignal };
  struct Case {
    const char* name;
    Ending ending;
  };
  const Case cases[] = {{"confirmed close", Ending::kClose}, {"signal", Ending::kSignal}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextRow();
    StartService("Zarvek.zip", {{"delayMs", kSilentMs}});
    AddZip();
    window_.Answer(AlertKind::kCloseConfirmation, 0);
    StartWithoutWaiting();
    ASSERT_TRUE(controller_->waitingForVersion());
    // The query is at the service, waiting for its answer.
    ASSERT_TRUE(RunUntil([] { return installer::RunningWorkers() == 1; }));

    if (c.ending == Ending::kClose) {
      ASSERT_TRUE(controller_->windowShouldClose());
      ASSERT_EQ(window_.AlertKinds(), std::vector<AlertKind>{AlertKind::kCloseConfirmation});
      EXPECT_EQ(window_.alerts[0].request.messageText, controller_->localized(1003));
      controller_->windowWillClose();
    } else {
      controller_->cancelForSignal();
      EXPECT_EQ(terminations_, 1);
    }
    EXPECT_FALSE(controller_->waitingForVersion());
    EXPECT_EQ(GetInstallerExitCode(), InstallerExitCode::UserCancelled);
    ASSERT_TRUE(installer::WaitForWorkers(std::chrono::seconds(20)))
        << "the version query was waited for";
    // What the cancelled query posted is dropped: no attempt, no alert.
    ASSERT_TRUE(RunUntilWorkersEnded());
    EXPECT_FALSE(controller_->busy());
    EXPECT_EQ(window_.alerts.size(), c.ending == Ending::kClose ? 1u : 0u);
    // "ins_open" goes in the background, as always, and may come second.
    std::vector<std::string> reports = Reports();
    EXPECT_EQ(std::erase(reports, "log:ins_open"), 1u);
    EXPECT_EQ(reports, (std::vector<std::string>{"log:ins_quit", "install:2:Install cancel"}));
    controller_.reset();
  }
}

}  // namespace
}  // namespace zarvek::testing
