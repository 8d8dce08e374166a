#include "virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

namespace zarvek::testing {
namespace {

constexpr int kStartTimeoutMs = 30000;
constexpr int kStopTimeoutMs = 10000;

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// True when the process ended (and was reaped) within timeoutMs.
bool WaitForExit(pid_t pid, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    const pid_t result = ::waitpid(pid, nullptr, WNOHANG);
    if (result == pid || (result < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  if (WaitForExit(pid, kStopTimeoutMs)) return;
  ::kill(pid, SIGKILL);
  WaitForExit(pid, kStopTimeoutMs);
}

// Reads the display number that Xvfb writes once it accepts clients.
bool ReadDisplayNumber(int fd, pid_t pid, std::string& number, std::string& error) {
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
    if (ready <= 0) continue;
    char buffer[64];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      int status = 0;
      const bool ended = ::waitpid(pid, &status, WNOHANG) == pid;
      error = ended ? "Xvfb ended before accepting clients" : "Xvfb closed its display pipe";
      return false;
    }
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
    if (!folder.empty() && ::access((folder + "/Xvfb").c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::unique_ptr<VirtualDisplay> VirtualDisplay::Start(std::string& error,
                                                      const std::string& screen,
                                                      const std::string& logPath) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  const std::string log = logPath.empty() ? "/dev/null" : logPath;
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    // The write end stays open across exec under its own number.
    const int displayFd = ::dup(writeEnd.get());
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (displayFd < 0 || logFd < 0 || nullFd < 0) ::_exit(127);
    ::dup2(nullFd, STDIN_FILENO);
    ::dup2(nullFd, STDOUT_FILENO);
    ::dup2(logFd, STDERR_FILENO);
    const std::string fdText = std::to_string(displayFd);
    std::vector<std::string> args = {"Xvfb",   "-displayfd", fdText, "-nolisten", "tcp",
                                     "-screen", "0",         screen, "-br",       "-noreset"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execvp("Xvfb", argv.data());
    ::_exit(127);
  }
  writeEnd.reset();

  std::unique_ptr<VirtualDisplay> display(new VirtualDisplay());
  display->pid_ = pid;
  std::string number;
  if (!ReadDisplayNumber(readEnd.get(), pid, number, error)) return nullptr;  // stops it
  display->name_ = ":" + number;
  return display;
}

VirtualDisplay::~VirtualDisplay() {
  if (pid_ > 0) Stop(pid_);
}

}  // namespace zarvek::testing
