#include "app/unattended_window.h"

#include <unistd.h>

#include <QCoreApplication>

#include <cstdio>
#include <string>

#include "core/step_log.h"
#include "core/utf8_text.h"
#include "session/installer_window_controller.h"
#include "session/main_queue.h"

namespace zarvek::installer {
namespace {

// Buttons of the session's alerts.
constexpr int kInstallAgain = 0, kOpenExisting = 1, kCancelInstall = 2;
constexpr int kIgnoreAndContinue = 1, kCancelInstallation = 2;
constexpr int kRetry = 0, kGiveUp = 1;

void QuitSoon() {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

}  // namespace

UnattendedWindow::UnattendedWindow(UnattendedPolicy policy, bool showProgress)
    : policy_(policy), showProgress_(showProgress), retriesLeft_(policy.retries) {}

void UnattendedWindow::setupViews(InstallerWindowController& controller) {
  controller_ = &controller;
  if (!showProgress_) return;
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  progress_ = std::make_unique<ConsoleProgress>(stderr, terminal);
  if (terminal) {
    resizeWatch_ = std::make_unique<TerminalResizeWatch>([this] { progress_->Redraw(); });
  }
}

void UnattendedWindow::setDownloadBytes(int64_t received, int64_t total) {
  if (progress_) progress_->SetBytes(received, total);
}

std::optional<int> UnattendedWindow::runModalAlert(const AlertRequest& alert) {
  switch (alert.kind) {
    case AlertKind::kAlreadyInstalled:
      switch (policy_.ifInstalled) {
        case UnattendedPolicy::IfInstalled::kReinstall: return kInstallAgain;
        case UnattendedPolicy::IfInstalled::kOpen: return kOpenExisting;
        case UnattendedPolicy::IfInstalled::kCancel: return kCancelInstall;
      }
      break;
    case AlertKind::kTargetAppRunning:
      if (policy_.ifRunning == UnattendedPolicy::IfRunning::kQuit) return kIgnoreAndContinue;
      errorText_ = "The application is running; installation cancelled.";
      return kCancelInstallation;
    case AlertKind::kNetworkFailure:
      return endWithFailure(alert, kRetry);
    case AlertKind::kFailure:
      // The last button is OK; a first one (Install Again) is the policy's
      // to take, after its pause.
      return endWithFailure(alert, static_cast<int>(alert.buttons.size()) - 1);
    case AlertKind::kCloseConfirmation:
      return 0;
  }
  return std::nullopt;
}

// A network failure with retries left runs the whole attempt again after a
// pause; any other failure ends the run.
std::optional<int> UnattendedWindow::endWithFailure(const AlertRequest& alert,
                                                    std::optional<int> answer) {
  if (progress_) progress_->Finish();
  if (alert.networkFailure && retriesLeft_ > 0 && controller_ != nullptr) {
    --retriesLeft_;
    std::fprintf(stderr, "%s; trying again (%d %s left)\n",
                 PrintableLine(alert.messageText).c_str(), retriesLeft_,
                 retriesLeft_ == 1 ? "retry" : "retries");
    scheduleRetry();
    // The network alert's own retry would start at once: decline it, the
    // pause starts the attempt.
    return alert.kind == AlertKind::kNetworkFailure ? std::optional<int>(kGiveUp) : answer;
  }
  errorText_ = alert.messageText;
  QuitSoon();
  return alert.kind == AlertKind::kNetworkFailure ? std::optional<int>(kGiveUp) : answer;
}

// The pause before retry number n (from 1): 1 s, doubled each time, at most
// 30 s.
int UnattendedWindow::RetryPauseSeconds(int retry) {
  int seconds = 1;
  for (int i = 1; i < retry && seconds < kLongestRetryPauseSeconds; ++i) seconds *= 2;
  return seconds < kLongestRetryPauseSeconds ? seconds : kLongestRetryPauseSeconds;
}

// Waits on a timer, so that the event loop (and a signal's cancel) runs.
void UnattendedWindow::scheduleRetry() {
  const int retry = policy_.retries - retriesLeft_;
  const int seconds = RetryPauseSeconds(retry);
  std::fprintf(stderr, "retrying in %d s (%d of %d)\n", seconds, retry, policy_.retries);
  LogStep("retrying in " + std::to_string(seconds) + " s (" + std::to_string(retry) + " of " +
          std::to_string(policy_.retries) + ")");
  std::fflush(stderr);
  PostToMainAfter(controller_, seconds * 1000,
                  [controller = controller_] { controller->retryAfterFailure(); });
}

void UnattendedWindow::setProgressValue(double percent) {
  if (!progress_) return;
  progress_->Update(percent);
  if (percent >= 100.0) progress_->Finish();
}

}  // namespace zarvek::installer
