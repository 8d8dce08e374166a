#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>
#include <string>

namespace zarvek::sample {

// Turns SIGTERM and SIGINT into QCoreApplication::quit() on the main thread:
// the handler only writes one byte into a pipe, whose read end the event
// loop watches. A signal that arrives before the loop runs is kept in the
// pipe and acted on once it does. One instance per process; the previous
// dispositions come back when it goes. Main thread only.
class QuitOnSignal : public QObject {
 public:
  QuitOnSignal() = default;
  ~QuitOnSignal() override;
  QuitOnSignal(const QuitOnSignal&) = delete;
  QuitOnSignal& operator=(const QuitOnSignal&) = delete;

  // Creates the pipe and installs the handlers; false with a message when
  // either fails (nothing is left installed then).
  bool Install(std::string& error);

 private:
  void Drain();

  int readFd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  bool installed_ = false;
};

}  // namespace zarvek::sample
