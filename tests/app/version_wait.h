#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include "session/installer_window_controller.h"

namespace zarvek::testing {

// Runs the event loop until the controller's version query has answered
// (and the session has begun as construction used to begin it), at most
// timeoutMs. True when it has.
inline bool WaitForVersionAnswer(const installer::InstallerWindowController& controller,
                                 int timeoutMs = 30000) {
  QDeadlineTimer deadline(timeoutMs);
  while (controller.waitingForVersion()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

}  // namespace zarvek::testing
