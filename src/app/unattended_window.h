#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/console_progress.h"
#include "app/terminal_resize.h"
#include "session/installer_window.h"

namespace zarvek::installer {

// How an unattended run answers the session's questions.
struct UnattendedPolicy {
  enum class IfInstalled { kReinstall, kOpen, kCancel };
  enum class IfRunning { kQuit, kCancel };
  IfInstalled ifInstalled = IfInstalled::kReinstall;
  // Cancel by default: a person's unsaved work is not thrown away unless the
  // administrator asked for it.
  IfRunning ifRunning = IfRunning::kCancel;
  // Extra runs of the whole attempt after a network failure.
  int retries = 0;
};

// The session's window for runs without anyone at the screen: every alert
// is answered by the policy, progress goes to standard error, and a failure
// ends the run (the session has stored exit code 4 by then). Main thread.
class UnattendedWindow : public InstallerWindow {
 public:
  // showProgress false: no progress lines at all (--quiet).
  explicit UnattendedWindow(UnattendedPolicy policy, bool showProgress = true);

  void setupViews(InstallerWindowController& controller) override;
  std::optional<int> runModalAlert(const AlertRequest& alert) override;
  void setProgressValue(double percent) override;
  void setProgressTipText(const std::string&) override {}
  void setProgressPercentText(const std::string&) override {}
  void setDownloadBytes(int64_t received, int64_t total) override;
  void miniaturize() override {}
  void closeWindow() override {}
  void sessionEnded(const SessionEnding& ending) override { ending_ = ending; }
  bool contentIsRightToLeft() const override { return false; }

  // The pause before retry number `retry` (from 1), in seconds: 1, 2, 4, …
  // up to 30.
  static int RetryPauseSeconds(int retry);
  static constexpr int kLongestRetryPauseSeconds = 30;

  // The text of the failure or refusal that ended the run; empty otherwise.
  const std::string& errorText() const { return errorText_; }
  // What the session told last of its ending; nullopt when it told nothing
  // (the run ended before an outcome).
  const std::optional<SessionEnding>& ending() const { return ending_; }

 private:
  std::optional<int> endWithFailure(const AlertRequest& alert, std::optional<int> answer);
  void scheduleRetry();

  UnattendedPolicy policy_;
  bool showProgress_;
  int retriesLeft_;
  InstallerWindowController* controller_ = nullptr;
  std::unique_ptr<ConsoleProgress> progress_;
  std::unique_ptr<TerminalResizeWatch> resizeWatch_;  // a live line only
  std::string errorText_;
  std::optional<SessionEnding> ending_;
};

}  // namespace zarvek::installer
