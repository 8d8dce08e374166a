#pragma once

#include <signal.h>

#include <functional>
#include <memory>

#include "platform/unique_fd.h"

class QSocketNotifier;

namespace zarvek::installer {

// Calls onResize on the main thread's event loop each time the terminal
// changes size (SIGWINCH). One watch at a time in the process: it installs
// the handler when made and puts the previous disposition back when it goes.
// Made and destroyed on the main thread, with a Qt application object alive.
class TerminalResizeWatch {
 public:
  explicit TerminalResizeWatch(std::function<void()> onResize);
  ~TerminalResizeWatch();
  TerminalResizeWatch(const TerminalResizeWatch&) = delete;
  TerminalResizeWatch& operator=(const TerminalResizeWatch&) = delete;

 private:
  void Drain();

  std::function<void()> onResize_;
  platform::UniqueFd readFd_;
  platform::UniqueFd writeFd_;
  struct sigaction previous_ {};
  bool installed_ = false;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace zarvek::installer
