/*
 * Runs an Xvfb server for as long as a VirtualDisplay object lives. Start gives the server the
 * write end of a pipe and blocks until a line with the display number arrives on the read end,
 * which doubles as the sign that clients can connect. That number becomes the display name, and
 * the destructor ends the server. The waits are bounded, both for the number and after each
 * signal.
 */
#include "virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

namespace zarvek::testing {
namespace {

constexpr int kStartTimeoutMs = 30000;
constexpr int kStopTimeoutMs = 10000;

using installer::platform::ChildStream;
using installer::platform::Subprocess;
using installer::platform::SubprocessOptions;
using installer::platform::UniqueFd;

// The descriptor number Xvfb writes its display number to.
constexpr int kDisplayFd = 3;

// Reaping comes last, after the server has had up to 10 seconds for each of the two signals.
void Stop(Subprocess& server) {
  server.Kill(SIGTERM);
  if (!server.WaitUntil(Subprocess::Clock::now() + std::chrono::milliseconds(kStopTimeoutMs))) {
    server.Kill(SIGKILL);
    server.WaitUntil(Subprocess::Clock::now() + std::chrono::milliseconds(kStopTimeoutMs));
  }
  server.Reap();
}

// Reads the display number that Xvfb writes once it accepts clients.
bool ReadDisplayNumber(int fd, Subprocess& server, std::string& number, std::string& error) {
  // One deadline covers the whole loop, so interrupted polls and partial reads do not extend the
  // 30 seconds.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  std::string text;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error = "Xvfb gave no display number within 30 seconds";
      return false;
    }
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout goes back to the top, where the deadline check reports it.
    if (ready <= 0) continue;
    char buffer[64];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 bytes means that no write end is open any more, so no number can follow.
    if (got <= 0) {
      error = server.Ended() ? "Xvfb ended before accepting clients" : "Xvfb closed its display pipe";
      return false;
    }
    // The number may come in pieces, such as "9" and then "9\n"; they are joined until a newline
    // is seen, giving "99".
    text.append(buffer, static_cast<std::size_t>(got));
  }
  number = text.substr(0, text.find('\n'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    error = "Xvfb wrote an unexpected display number: " + number;
    return false;
  }
  return true;
}

}  // namespace

bool VirtualDisplay::Available() {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // Empty PATH entries are skipped, so the current folder is not searched through them.
    if (!folder.empty() && ::access((folder + "/Xvfb").c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::unique_ptr<VirtualDisplay> VirtualDisplay::Start(std::string& error,
                                                      const std::string& screen,
                                                      const std::string& logPath,
                                                      int screens) {
  int fds[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile; the server gets its
  // copy through passedDescriptors, as descriptor 3.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  SubprocessOptions options;
  options.argv = {"Xvfb", "-displayfd", std::to_string(kDisplayFd), "-nolisten", "tcp"};
  // Two screens, for example, add "-screen 0 1280x800x24 -screen 1 1280x800x24" with the default
  // size.
  for (int number = 0; number < screens; ++number) {
    options.argv.insert(options.argv.end(), {"-screen", std::to_string(number), screen});
  }
  options.argv.insert(options.argv.end(), {"-br", "-noreset"});
  options.searchPath = true;
  options.output = ChildStream::kNull;
  options.errors = logPath.empty() ? ChildStream::kNull : ChildStream::kFile;
  options.errorsFile = logPath;
  options.appendToFiles = true;
  options.passedDescriptors = {{writeEnd.get(), kDisplayFd}};
  options.starterEndSignal = SIGTERM;
  std::optional<Subprocess> server = Subprocess::Start(options, error);
  if (!server) return nullptr;
  // This process must drop its own write end, or the read end would never report end of file if
  // the server died early.
  writeEnd.Reset();

  std::unique_ptr<VirtualDisplay> display(new VirtualDisplay());
  // Handing the server over before the wait lets the destructor stop it when no valid number
  // arrives.
  display->server_ = std::move(server);
  std::string number;
  if (!ReadDisplayNumber(readEnd.get(), *display->server_, number, error))
    return nullptr;  // stops it
  display->name_ = ":" + number;
  return display;
}

VirtualDisplay::~VirtualDisplay() {
  if (server_) Stop(*server_);
}

}  // namespace zarvek::testing
