#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "session/installer_window.h"

namespace zarvek::testing {

// The session's window for tests: alerts are answered from per-kind queues
// and everything the session shows is recorded. Main thread only.
class ScriptedWindow : public installer::InstallerWindow {
 public:
  struct Alert {
    installer::AlertRequest request;
    std::optional<int> answer;
  };

  // An answer that picks the alert's last button (OK, Cancel), however many
  // it has.
  static constexpr int kLastButton = -1;

  // Queues the answer for the next alert of this kind (nullopt: ended
  // without a button). An alert with nothing queued fails the test and ends
  // the session at once, as a signal would (the alert itself ends without a
  // button): a question nobody expected is never asked again and again.
  void Answer(installer::AlertKind kind, std::optional<int> button);
  // Runs while an alert is up, before it is answered (to act meanwhile).
  std::function<void(const installer::AlertRequest&)> onAlert;

  std::vector<Alert> alerts;
  std::vector<double> progressValues;
  std::vector<std::string> tips;
  std::vector<std::string> percents;
  // Every ending the session told, in order (the last one is the ending).
  std::vector<installer::SessionEnding> endings;
  int miniaturized = 0;
  int closed = 0;
  int viewsBuilt = 0;
  int unexpectedAlerts = 0;
  bool rightToLeft = false;

  // Kinds of the alerts shown so far, in order.
  std::vector<installer::AlertKind> AlertKinds() const;

  void setupViews(installer::InstallerWindowController& controller) override;
  std::optional<int> runModalAlert(const installer::AlertRequest& alert) override;
  void setProgressValue(double percent) override { progressValues.push_back(percent); }
  void setProgressTipText(const std::string& text) override { tips.push_back(text); }
  void setProgressPercentText(const std::string& text) override { percents.push_back(text); }
  void miniaturize() override { ++miniaturized; }
  void closeWindow() override { ++closed; }
  void sessionEnded(const installer::SessionEnding& ending) override { endings.push_back(ending); }
  bool contentIsRightToLeft() const override { return rightToLeft; }

 private:
  std::map<installer::AlertKind, std::deque<std::optional<int>>> answers_;
  // The controller whose views were built last (it outlives its alerts).
  installer::InstallerWindowController* controller_ = nullptr;
};

}  // namespace zarvek::testing
