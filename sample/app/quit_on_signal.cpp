/*
 * Turns SIGTERM and SIGINT into a normal end of the Qt event loop. The handler only writes a byte
 * to a pipe; a socket notifier sees it in the event loop, and Drain empties the pipe and quits.
 * The pipe's write end and the previous handlers are globals, so only one instance may be
 * installed at a time.
 */
#include "quit_on_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>

#include <cerrno>
#include <cstring>

namespace zarvek::sample {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};

// Written by the signal handler; -1 while no instance is installed.
volatile sig_atomic_t gWriteFd = -1;
struct sigaction gPrevious[std::size(kSignals)];

void OnSignal(int) {
  // The signal may interrupt code that is about to read errno, and write can change it.
  const int savedErrno = errno;
  const char byte = 1;
  if (gWriteFd >= 0) {
    const ssize_t wrote = ::write(gWriteFd, &byte, 1);  // a full pipe already holds a wake-up
    static_cast<void>(wrote);
  }
  errno = savedErrno;
}

void RestoreHandlers(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) ::sigaction(kSignals[i], &gPrevious[i], nullptr);
}

}  // namespace

bool QuitOnSignal::Install(std::string& error) {
  int fds[2];
  // Non-blocking on both ends: the handler cannot hang on a full pipe, and the loop in Drain ends
  // once the pipe is empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("cannot create the signal pipe: ") + std::strerror(errno);
    return false;
  }
  readFd_ = fds[0];
  gWriteFd = fds[1];
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (::sigaction(kSignals[i], &action, &gPrevious[i]) != 0) {
      error = std::string("cannot install a signal handler: ") + std::strerror(errno);
      // Undoes only the handlers already replaced; the pipe stays open until the destructor closes
      // it.
      RestoreHandlers(i);
      return false;
    }
  }
  installed_ = true;
  notifier_ = std::make_unique<QSocketNotifier>(readFd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { Drain(); });
  return true;
}

void QuitOnSignal::Drain() {
  char buffer[64];
  while (::read(readFd_, buffer, sizeof buffer) > 0) {
  }
  QCoreApplication::quit();
}

QuitOnSignal::~QuitOnSignal() {
  notifier_.reset();
  // Handlers go back before the pipe is closed, so a late signal does not write to a closed
  // descriptor.
  if (installed_) RestoreHandlers(std::size(kSignals));
  const int writeFd = gWriteFd;
  gWriteFd = -1;
  if (writeFd >= 0) ::close(writeFd);
  if (readFd_ >= 0) ::close(readFd_);
}

}  // namespace zarvek::sample
