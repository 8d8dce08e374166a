/*
 * Decides whether a window could be shown by contacting the display servers the environment names,
 * without using Qt. DisplayProblem picks the candidates from the platform name, tries Wayland
 * before X, and stops at the first that answers. Both probes open non-blocking sockets through
 * ConnectLocal or ConnectTcp, and their socket waits count down to a deadline fixed when the probe
 * starts, so several steps share one allowance instead of each getting its own.
 */
#include "app/display_check.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "platform/unique_fd.h"

namespace zarvek::installer {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDisplayWait{2000};
constexpr int kXTcpPortBase = 6000;

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on the socket until the deadline.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  // The time left is worked out again for each poll, so a signal that interrupts the wait does not
  // extend it. A true result can also mean an error or hang-up on the socket; the caller's next
  // call has to find that out.
  pollfd entry{fd, events, 0};
  while (true) {
    const int ready = ::poll(&entry, 1, MillisecondsLeft(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Connects without blocking past the deadline.
bool ConnectBefore(int fd, const sockaddr* address, socklen_t length,
                   Clock::time_point deadline) {
  if (::connect(fd, address, length) == 0) return true;
  if (errno != EINPROGRESS && errno != EAGAIN) return false;
  if (!WaitFor(fd, POLLOUT, deadline)) return false;
  // A socket also becomes writable when its connection attempt has failed, so the outcome is read
  // from SO_ERROR.
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// A connected stream socket to a local path ('@' first: the abstract
// namespace); -1 when none.
int ConnectLocal(const std::string& path, Clock::time_point deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path is refused too, which keeps a zero byte after the name in the
  // zeroed structure.
  if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (path[0] == '@') address.sun_path[0] = '\0';
  // The length covers just the bytes of the name. In the abstract namespace every byte counted
  // belongs to the name, so passing the whole structure's size would address a different socket.
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (ConnectBefore(fd, reinterpret_cast<const sockaddr*>(&address), length, deadline)) return fd;
  ::close(fd);
  return -1;
}

// Tries the resolved addresses in order until one connects. The caller owns the returned
// descriptor; failed ones are closed here.
int ConnectTcp(const std::string& host, int port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int connected = -1;
  for (addrinfo* at = found; at != nullptr && connected < 0; at = at->ai_next) {
    const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            at->ai_protocol);
    if (fd < 0) continue;
    if (ConnectBefore(fd, at->ai_addr, at->ai_addrlen, deadline)) {
      connected = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  return connected;
}

// A connection to the X display named [host]:number[.screen]; -1 when none.
int ConnectX(const std::string& display, Clock::time_point deadline) {
  // The last colon is the separator, since an IPv6 host contains colons itself.
  const std::size_t colon = display.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = display.substr(0, colon);
  // The dot is searched from the colon on, so dots in the host do not matter. "localhost:10.0"
  // gives "10" and thus port 6010; without a screen part the rest of the string is taken.
  const std::string number = display.substr(colon + 1, display.find('.', colon) - colon - 1);
  // Four digits at most keep std::stoi in range and the port at 15999 or below.
  if (number.empty() || number.size() > 4 ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  if (host.empty() || host == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + number;
    const int abstract = ConnectLocal("@" + path, deadline);
    return abstract >= 0 ? abstract : ConnectLocal(path, deadline);
  }
  // The resolver expects an IPv6 address without brackets: "[::1]" becomes "::1".
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return ConnectTcp(host, kXTcpPortBase + std::stoi(number), deadline);
}

// Sends the X connection set-up request without authorisation and waits for
// the first byte of the answer: any answer (success, failure, authenticate)
// shows a server that works.
bool XDisplayAnswers(const std::string& display) {
  const Clock::time_point deadline = Clock::now() + kDisplayWait;
  const platform::UniqueFd socket(ConnectX(display, deadline));
  if (socket.get() < 0) return false;
  // Byte order 'l', protocol 11.0, no authorisation name or data.
  const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (!WaitFor(socket.get(), POLLOUT, deadline)) return false;
  // MSG_NOSIGNAL turns a connection the server has already closed into a failed send instead of a
  // SIGPIPE.
  if (::send(socket.get(), setup, sizeof setup, MSG_NOSIGNAL) != sizeof setup) return false;
  if (!WaitFor(socket.get(), POLLIN, deadline)) return false;
  unsigned char answer = 0;
  // A server that closes without answering makes recv return 0, which counts as no answer.
  return ::recv(socket.get(), &answer, 1, 0) == 1;
}

// display must not be empty, which DisplayProblem checks first. A relative name such as
// "wayland-0" is looked up in XDG_RUNTIME_DIR; an absolute path is used as it stands. Nothing is
// sent: an accepted connection is enough.
bool WaylandDisplayAnswers(const std::string& display) {
  std::string path = display;
  if (path.front() != '/') {
    const std::string runtime = Environment("XDG_RUNTIME_DIR");
    if (runtime.empty()) return false;
    path = runtime + "/" + display;
  }
  const platform::UniqueFd socket(ConnectLocal(path, Clock::now() + kDisplayWait));
  return socket.get() >= 0;
}

// The platform QT_QPA_PLATFORM names first (its list is separated by ';',
// its options by ':'); empty when unset.
std::string ChosenPlatform() {
  std::string platform = Environment("QT_QPA_PLATFORM");
  // "xcb:option;wayland" becomes "xcb:option" here and "xcb" below. When a separator is absent,
  // find returns npos and the whole string is kept.
  platform = platform.substr(0, platform.find(';'));
  return platform.substr(0, platform.find(':'));
}

}  // namespace

std::string DisplayProblem() {
  const std::string platform = ChosenPlatform();
  static const std::set<std::string> kNeedNoServer = {"offscreen", "minimal", "vnc"};
  if (kNeedNoServer.count(platform) > 0) return "";
  const std::string x = Environment("DISPLAY");
  const std::string wayland = Environment("WAYLAND_DISPLAY");
  const bool tryX = platform.empty() || platform == "xcb";
  // The prefix test also accepts variants such as "wayland-egl".
  const bool tryWayland = platform.empty() || platform.rfind("wayland", 0) == 0;
  if (tryWayland && !wayland.empty() && WaylandDisplayAnswers(wayland)) return "";
  if (tryX && !x.empty() && XDisplayAnswers(x)) return "";
  // Reached only when no attempt succeeded: a candidate that was named must have failed to answer,
  // otherwise there was nothing to try.
  if ((tryX && !x.empty()) || (tryWayland && !wayland.empty())) {
    return "the display does not answer";
  }
  return "no display is named";
}

}  // namespace zarvek::installer
