#pragma once

#include <optional>
#include <vector>

#include "session/installer_window.h"

class QAbstractButton;
class QMessageBox;
class QWidget;

namespace zarvek::installer {

// Runs the alert as a modal QMessageBox over parent (none: on its own) and
// returns the index of the chosen button, or nullopt when it ended without
// one (the event loop was told to quit meanwhile). The buttons keep their
// order and the first is the default. Escape, and closing the box, choose
// the last button; on the running-application alert
// (AlertKind::kTargetAppRunning) they choose the first, "Try again": only
// its second and third buttons stop the waiting for the application.
// Without buttons the box shows the platform's single OK, answer 0. Main
// thread only.
std::optional<int> RunAlertBox(const AlertRequest& request, QWidget* parent);

// The seam through which a test build of the installer sees and answers
// every alert (src/app/alert_answer_hook.cpp, linked only into
// zarvek-installer-test-hooks). The hook is called with the box, complete
// but not yet shown, and its buttons in the request's order, just before
// the box runs; whatever it arranges (a click once the box is up) happens
// inside the box's event loop. The product installs none. Main thread;
// nullptr removes the hook.
using AlertAnswerHook = void (*)(QMessageBox& box, const std::vector<QAbstractButton*>& buttons);
void SetAlertAnswerHook(AlertAnswerHook hook);

}  // namespace zarvek::installer
