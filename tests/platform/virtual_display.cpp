/*
 * Runs an Xvfb process for a test and talks to it over XCB in the role of a window manager. The
 * server reports its display number through a pipe, and that number becomes the name a
 * FakeWindowManager connects to. Creating a window or setting the client list ends with a round
 * trip, so another client sees the result once the call returns. Clients should be gone before the
 * display, whose destructor terminates the server.
 */
#include "virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>

namespace zarvek::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Reads what the server writes to its -displayfd: the display number and a
// newline, once it accepts clients. Empty when it ends or 30 s pass first.
std::string ReadDisplayNumber(int fd) {
  // Polling in slices of 100 ms keeps the deadline in force while the server is silent. Digits
  // count only once the newline has come: end of file after "5" gives an empty string.
  std::string number;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    char c = 0;
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    if (c == '\n') return number;
    number += c;
  }
  return {};
}

// X answers a connection's requests in order, so once this reply is in, the requests sent before
// it have been processed.
void RoundTrip(xcb_connection_t* connection) {
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

}  // namespace

std::optional<std::string> VirtualDisplay::FindServer() {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    std::string candidate = (folder.empty() ? "." : folder) + "/Xvfb";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

VirtualDisplay::VirtualDisplay(const std::string& server, const std::string& logPath) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return;
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The strings and argv are built before the fork, which leaves the child only system calls to
  // make. The write end loses close-on-exec in the child alone, so that Xvfb inherits it.
  std::string fd = std::to_string(pipe[1]);
  const char* argv[] = {server.c_str(), "-displayfd", fd.c_str(), "-nolisten",
                        "tcp",          "-screen",    "0",        "64x64x24",
                        "-screen",      "1",          "64x64x24", nullptr};
  pid_ = ::fork();
  if (pid_ == 0) {
    ::fcntl(pipe[1], F_SETFD, 0);
    if (log >= 0) {
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
    }
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(pipe[1]);
  if (log >= 0) ::close(log);
  if (pid_ > 0) {
    // The parent's write end is closed by now, so a server that dies, or an exec that fails, shows
    // as end of file instead of a 30 s wait.
    std::string number = ReadDisplayNumber(pipe[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ::close(pipe[0]);
}

VirtualDisplay::~VirtualDisplay() {
  // A failed fork leaves -1 here, and kill(-1) would signal every process it may.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

FakeWindowManager::FakeWindowManager(const std::string& display, int screen)
    : screenNumber_(screen) {
  connection_ = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(connection_)) return;
  xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(connection_, &ewmh_);
  // The replies call frees the cookies, and on failure what init allocated.
  ewmhReady_ = cookies != nullptr && xcb_ewmh_init_atoms_replies(&ewmh_, cookies, nullptr) != 0;
  ok_ = ewmhReady_ && screen < ewmh_.nb_screens;
  if (!ok_) return;
  screen_ = ewmh_.screens[screen];
  // Activation requests go to the root with these two masks. One client at most may select
  // redirect on a root, so a second window manager on this screen ends with ok_ false.
  const uint32_t events[] = {XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT |
                             XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
  xcb_generic_error_t* error = xcb_request_check(
      connection_,
      xcb_change_window_attributes_checked(connection_, screen_->root, XCB_CW_EVENT_MASK, events));
  ok_ = error == nullptr;
  std::free(error);
}

FakeWindowManager::~FakeWindowManager() {
  // After failed replies there is nothing left to wipe, but a connection that failed still has to
  // be disconnected.
  if (ewmhReady_) xcb_ewmh_connection_wipe(&ewmh_);
  xcb_disconnect(connection_);
}

xcb_window_t FakeWindowManager::CreateWindow(std::optional<pid_t> pid) {
  xcb_window_t window = xcb_generate_id(connection_);
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen_->root, 0, 0, 16, 16, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
  if (pid) xcb_ewmh_set_wm_pid(&ewmh_, window, static_cast<uint32_t>(*pid));
  RoundTrip(connection_);
  return window;
}

void FakeWindowManager::SetClientList(std::vector<xcb_window_t> windows) {
  xcb_ewmh_set_client_list(&ewmh_, screenNumber_, static_cast<uint32_t>(windows.size()),
                           windows.data());
  RoundTrip(connection_);
}

std::vector<ActivationRequest> FakeWindowManager::TakeActivationRequests() {
  // The round trip reads earlier events into XCB's queue ahead of its reply, so polling the queue
  // alone finds them all.
  RoundTrip(connection_);
  std::vector<ActivationRequest> requests;
  while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection_)) {
    // The top bit marks events made by SendEvent, as activation requests are, and has to be masked
    // off before comparing.
    if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
      auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
      if (message->type == ewmh_._NET_ACTIVE_WINDOW && message->format == 32)
        requests.push_back({message->window, message->data.data32[0]});
    }
    std::free(event);
  }
  return requests;
}

}  // namespace zarvek::testing
