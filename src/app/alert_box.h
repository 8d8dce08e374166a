#pragma once

#include <optional>

#include "session/installer_window.h"

class QWidget;

namespace zarvek::installer {

// Runs the alert as a modal QMessageBox over parent (none: on its own) and
// returns the index of the chosen button, or nullopt when it ended without
// one (the event loop was told to quit meanwhile). The buttons keep their
// order; the first is the default, Escape chooses the last; without buttons
// the box shows the platform's single OK, answer 0. Main thread only.
//
// Unattended answering: when the environment names a file in
// ZARVEK_ALERT_LOG, every alert appends one JSON line to it
// ({"message","informative","buttons","rightToLeft","answer"}) as read back
// from the shown box, and is answered by clicking a button: the n-th alert
// of the process takes the n-th index of ZARVEK_ALERT_ANSWERS ("2,0"), else
// the default button. The start-up tests use it to see and answer the alerts
// of an installer process they cannot look into.
std::optional<int> RunAlertBox(const AlertRequest& request, QWidget* parent);

}  // namespace zarvek::installer
