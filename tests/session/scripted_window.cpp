/*
 * Answers a session's alerts from queues filled by the test and records each with the answer it
 * got; setupViews() keeps the controller that an unexpected alert cancels.
 */
#include "scripted_window.h"

#include <gtest/gtest.h>

#include "session/installer_window_controller.h"

namespace zarvek::testing {

using installer::AlertKind;

void ScriptedWindow::Answer(AlertKind kind, std::optional<int> button) {
  answers_[kind].push_back(button);
}

std::vector<AlertKind> ScriptedWindow::AlertKinds() const {
  std::vector<AlertKind> kinds;
  for (const Alert& alert : alerts) kinds.push_back(alert.request.kind);
  return kinds;
}

void ScriptedWindow::setupViews(installer::InstallerWindowController& controller) {
  ++viewsBuilt;
  controller_ = &controller;
  rightToLeft = controller.usesRtlLayout();
}

std::optional<int> ScriptedWindow::runModalAlert(const installer::AlertRequest& alert) {
  // Called before the queue lookup, so the callback may still queue the answer for this very
  // alert.
  if (onAlert) onAlert(alert);
  std::optional<int> answer;
  auto queue = answers_.find(alert.kind);
  if (queue == answers_.end() || queue->second.empty()) {
    ADD_FAILURE() << "unexpected alert " << static_cast<int>(alert.kind) << ": "
                  << alert.messageText;
    ++unexpectedAlerts;
    if (controller_ != nullptr && !controller_->ending()) controller_->cancelForSignal();
  } else {
    answer = queue->second.front();
    queue->second.pop_front();
    // With two buttons kLastButton gives 1, with one 0; a queued nullopt stays empty.
    if (answer == kLastButton) answer = static_cast<int>(alert.buttons.size()) - 1;
  }
  // Recorded after answering, so onAlert does not find its alert here.
  alerts.push_back({alert, answer});
  return answer;
}

}  // namespace zarvek::testing
