#include "session/signal_cancel.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>

#include "install/command_runner.h"

namespace zarvek::installer {
namespace {

constexpr int kCancelSignals[] = {SIGINT, SIGTERM, SIGHUP};

int gPipe[2] = {-1, -1};
std::atomic<int> gSignalsSeen{0};

// Async-signal-safe only: a counter, kill, write and _exit.
void OnCancelSignal(int signalNumber) {
  if (gSignalsSeen.fetch_add(1) > 0) {
    // No tool may go on writing into the install folder behind us.
    KillRunningCommandsNow();
    ::_exit(128 + signalNumber);
  }
  const int savedErrno = errno;
  const unsigned char byte = static_cast<unsigned char>(signalNumber);
  [[maybe_unused]] const ssize_t wrote = ::write(gPipe[1], &byte, 1);
  errno = savedErrno;
}

}  // namespace

void InstallCancelSignalHandlers() {
  if (gPipe[0] >= 0 || ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = OnCancelSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signalNumber : kCancelSignals) ::sigaction(signalNumber, &action, nullptr);
}

SignalCancelWatch::SignalCancelWatch(std::function<void()> onSignal)
    : onSignal_(std::move(onSignal)) {
  if (gPipe[0] < 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(gPipe[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Drain(); });
  // A signal that came before the watch is already in the pipe; the
  // notifier reports it as soon as the event loop runs.
}

SignalCancelWatch::~SignalCancelWatch() = default;

void SignalCancelWatch::Drain() {
  unsigned char bytes[16];
  while (::read(gPipe[0], bytes, sizeof bytes) > 0) {
  }
  if (called_) return;
  called_ = true;
  if (onSignal_) onSignal_();
}

}  // namespace zarvek::installer
