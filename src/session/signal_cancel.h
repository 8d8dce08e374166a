#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace zarvek::installer {

// SIGINT, SIGTERM and SIGHUP as a cancel on the main thread.
//
// InstallCancelSignalHandlers, once, early in main before any thread starts:
// from then on the first of those signals is written to a pipe (nothing else
// happens in the handler), and a second one ends the process at once with
// 128 + its number, whatever it was doing, after killing the commands the
// command runner is running (their process groups). A SignalCancelWatch made later on
// the main thread reads the pipe from the event loop and calls its callback
// once, also for a signal that arrived before the watch existed.
void InstallCancelSignalHandlers();

class SignalCancelWatch {
 public:
  explicit SignalCancelWatch(std::function<void()> onSignal);
  ~SignalCancelWatch();
  SignalCancelWatch(const SignalCancelWatch&) = delete;
  SignalCancelWatch& operator=(const SignalCancelWatch&) = delete;

 private:
  void Drain();

  std::function<void()> onSignal_;
  std::unique_ptr<QSocketNotifier> notifier_;
  bool called_ = false;
};

}  // namespace zarvek::installer
