#include "app/terminal_resize.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>

namespace zarvek::installer {
namespace {

// The write end the handler wakes the event loop through; -1 without a watch.
std::atomic<int> wakeFd{-1};

void OnResizeSignal(int) {
  const int saved = errno;
  const int fd = wakeFd.load();
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

TerminalResizeWatch::TerminalResizeWatch(std::function<void()> onResize)
    : onResize_(std::move(onResize)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // no redraws, nothing else lost
  readFd_.Reset(fds[0]);
  writeFd_.Reset(fds[1]);
  wakeFd.store(writeFd_.get());
  notifier_ = std::make_unique<QSocketNotifier>(readFd_.get(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Drain(); });
  struct sigaction action {};
  action.sa_handler = OnResizeSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  installed_ = ::sigaction(SIGWINCH, &action, &previous_) == 0;
}

TerminalResizeWatch::~TerminalResizeWatch() {
  if (installed_) ::sigaction(SIGWINCH, &previous_, nullptr);
  wakeFd.store(-1);
  notifier_.reset();
}

void TerminalResizeWatch::Drain() {
  char buffer[64];
  while (::read(readFd_.get(), buffer, sizeof buffer) > 0) {
  }
  if (onResize_) onResize_();
}

}  // namespace zarvek::installer
