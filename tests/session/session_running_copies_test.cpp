// A copy of the application to be replaced is running: the three-way
// question, the polite and the forced end, and a launch that finds a copy
// already running.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exit_code.h"
#include "platform/running_application.h"
#include "sample_copy.h"
#include "session_harness.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;
using installer::AlertKind;
using installer::GetInstallerExitCode;
using installer::InstallerExitCode;

class RunningCopiesTest : public SessionTest {
 protected:
  RunningCopiesTest() {
    // An identifier of this test run alone: no other process carries it.
    sampleIdentifier_ = "com.example.session-" + std::to_string(::getpid());
  }

  // A copy of the stand-in, from a bundle of the target's identifier
  // outside the install folder, that has its signal handling in place.
  SampleCopy& Run(const std::string& mode) {
    const std::string bundle = MakeSampleBundle(
        dir_.path(), "Running" + std::to_string(bundles_++) + ".app", sampleIdentifier_);
    copies_.push_back(std::make_unique<SampleCopy>(bundle + "/Contents/MacOS/Sample", mode));
    modes_.push_back(mode);
    EXPECT_TRUE(copies_.back()->WaitReady());
    return *copies_.back();
  }

  std::size_t Running() const {
    return installer::platform::RunningApplication::runningApplicationsWithBundleIdentifier(
               sampleIdentifier_)
        .size();
  }

  // An installation of the target is present, so the session reads the
  // identifier from it and first asks whether to install again.
  void InstallOldCopy() {
    StartService("Zarvek.zip");
    AddZip();
    MakeSampleApp(installedApp());
  }

  std::vector<std::unique_ptr<SampleCopy>> copies_;
  std::vector<std::string> modes_;
  int bundles_ = 0;
};

// The answers at the running-copy question, with copies that quit when
// asked and copies that must be ended.
TEST_F(RunningCopiesTest, AnswersAtTheRunningCopyQuestion) {
  struct Case {
    const char* name;
    std::vector<const char*> modes;     // the running copies
    std::vector<int> answers;           // in order
    bool quitDuringFirstAlert;          // the copies end while the question is up
    InstallerExitCode code;
    std::size_t alerts;                 // running-copy alerts shown
    bool forced;                        // the end needed the forced signal
  };
  const Case cases[] = {
      {"ignore ends a polite copy", {"polite"}, {1}, false, InstallerExitCode::Completed, 1, false},
      {"try again while it runs asks again", {"polite"}, {0, 1}, false,
       InstallerExitCode::Completed, 2, false},
      {"try again after it quit goes on", {"polite"}, {0}, true, InstallerExitCode::Completed, 1,
       false},
      {"ignore forces a stubborn copy after 3 s", {"stubborn"}, {1}, false,
       InstallerExitCode::Completed, 1, true},
      {"two copies both end", {"polite", "stubborn"}, {1}, false, InstallerExitCode::Completed, 1,
       true},
      {"cancel", {"polite"}, {2}, false, InstallerExitCode::UserCancelled, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextRow();
    copies_.clear();
    modes_.clear();
    InstallOldCopy();
    for (const char* mode : c.modes) Run(mode);
    ASSERT_EQ(Running(), c.modes.size());

    window_.Answer(AlertKind::kAlreadyInstalled, 0);
    for (int answer : c.answers) window_.Answer(AlertKind::kTargetAppRunning, answer);
    bool first = true;
    window_.onAlert = [&](const installer::AlertRequest& alert) {
      if (alert.kind != AlertKind::kTargetAppRunning || !first) return;
      first = false;
      if (c.quitDuringFirstAlert) {
        for (auto& copy : copies_) ::kill(copy->pid(), SIGTERM);
        for (auto& copy : copies_) copy->Reap();
      }
    };
    const auto before = std::chrono::steady_clock::now();
    Start();
    const auto asked = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(RunUntilTerminated());
    EXPECT_EQ(GetInstallerExitCode(), c.code);

    std::size_t runningAlerts = 0;
    for (const auto& alert : window_.alerts) {
      if (alert.request.kind != AlertKind::kTargetAppRunning) continue;
      ++runningAlerts;
      EXPECT_EQ(alert.request.messageText, controller_->localized(1018));
      EXPECT_EQ(alert.request.informativeText, controller_->localized(1019));
      EXPECT_EQ(alert.request.buttons,
                (std::vector<std::string>{controller_->localized(1020),
                                          controller_->localized(1021),
                                          controller_->localized(1022)}));
    }
    EXPECT_EQ(runningAlerts, c.alerts);
    if (c.code == InstallerExitCode::Completed) {
      EXPECT_EQ(Running(), 0u);
      EXPECT_TRUE(RunUntil([this] { return Launches().size() == 1; }, 10000));
      // The forced end comes only after the three seconds of polite waiting.
      if (c.forced) {
        EXPECT_GE(asked, std::chrono::milliseconds(2900));
      }
      // Polite copies end by the polite request, stubborn ones by force.
      for (std::size_t i = 0; i < copies_.size() && !c.quitDuringFirstAlert; ++i) {
        const int status = copies_[i]->Reap();
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), modes_[i] == "stubborn" ? SIGKILL : SIGTERM) << modes_[i];
      }
    } else {
      // Cancelled: the copy lives on, nothing was downloaded, and the
      // cancel was reported.
      EXPECT_EQ(Running(), 1u);
      EXPECT_TRUE(service_->Records("/dl/Zarvek.zip").empty());
      EXPECT_EQ(ClosingRecords(Reports()),
                (std::vector<std::string>{"log:ins_quit", "install:2:Install cancel"}));
    }
    controller_.reset();
  }
}

// A copy that runs when the launch comes is brought forward instead of
// opening a second one; the installer still ends with 3.
TEST_F(RunningCopiesTest, OpeningTheExistingCopyWhileItRuns) {
  InstallOldCopy();
  SampleCopy& copy = Run("polite");
  // Open the existing installation; the running check is not asked then.
  window_.Answer(AlertKind::kAlreadyInstalled, 1);
  Start();
  ASSERT_TRUE(RunUntilTerminated());
  EXPECT_EQ(GetInstallerExitCode(), InstallerExitCode::Completed);
  EXPECT_EQ(window_.alerts.size(), 1u);
  EXPECT_TRUE(copy.Ping());
  // The session ended once the launch was done: the running copy was
  // brought forward, nothing was started.
  ASSERT_FALSE(window_.endings.empty());
  EXPECT_EQ(window_.endings.back().kind, installer::SessionEnding::Kind::kOpened);
  EXPECT_TRUE(window_.endings.back().launched);
  EXPECT_TRUE(Launches().empty());
}

}  // namespace
}  // namespace zarvek::testing
