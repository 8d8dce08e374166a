#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <chrono>
#include <thread>

#include "report/http_post.h"
#include "session/installer_window_controller.h"
#include "session/worker_threads.h"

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

// After a controller has gone: waits until its workers and its background
// posts have ended, at most `limit`, so that no thread of the session still
// uses the test's settings or its TLS state when the next test (or the
// process's exit) comes.
inline bool WaitForSessionThreads(std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!installer::WaitForWorkers(std::chrono::duration_cast<std::chrono::milliseconds>(limit))) {
    return false;
  }
  while (installer::RunningBackgroundPosts() > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zarvek::testing
