/*
 * Puts a fanotify permission mark on a whole file system, so that an open there blocks in the
 * kernel until this process writes an answer. Watch sets up the descriptor and the mark. RunUntil
 * then reads queued events in batches, shows the opener's pid and path to the caller's stop
 * function, and afterwards allows the open, so the opener is still frozen while stop runs.
 * CommandLineOf helps such a function tell which program a pid is running.
 */
#include "open_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace zarvek::testing {
namespace {

// The kernel matches an answer to its held open by the event's descriptor number, so this has to
// run before that descriptor is closed.
void Allow(int gate, int fd) {
  fanotify_response response{};
  response.fd = fd;
  response.response = FAN_ALLOW;
  (void)!::write(gate, &response, sizeof response);
}

std::string PathOf(int fd) {
  char buffer[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

std::unique_ptr<OpenGate> OpenGate::Watch(const std::string& dir, std::string& reason) {
  const int fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (fd < 0) {
    reason = std::string("the kernel refuses fanotify permission events: ") + std::strerror(errno);
    return nullptr;
  }
  // Owning the descriptor before the mark is made lets the destructor close it when the mark is
  // refused.
  std::unique_ptr<OpenGate> gate(new OpenGate());
  gate->fd_ = fd;
  if (::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_PERM, AT_FDCWD,
                      dir.c_str()) != 0) {
    reason = "the kernel refuses a fanotify mark on " + dir + ": " + std::strerror(errno);
    return nullptr;
  }
  return gate;
}

OpenGate::~OpenGate() {
  if (fd_ >= 0) ::close(fd_);
}

bool OpenGate::RunUntil(const std::function<bool(pid_t, const std::string&)>& stop,
                        const std::function<bool()>& running, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  alignas(fanotify_event_metadata) char buffer[8192];
  while (running() && std::chrono::steady_clock::now() < deadline) {
    // The 50 ms limit gets running() and the deadline checked even while nothing is opened.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t length = ::read(fd_, buffer, sizeof buffer);
    if (length <= 0) continue;
    bool stopped = false;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      // A queue overflow event carries no descriptor and holds no process, so it needs no answer.
      if (event->fd < 0) continue;
      // After a match, the rest of the batch is allowed without asking stop again, since each of
      // those events still blocks a process.
      if (!stopped && stop(event->pid, PathOf(event->fd))) stopped = true;
      Allow(fd_, event->fd);
      ::close(event->fd);
    }
    if (stopped) return true;
  }
  return false;
}

std::vector<std::string> CommandLineOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(in, argument, '\0');) arguments.push_back(argument);
  return arguments;
}

}  // namespace zarvek::testing
