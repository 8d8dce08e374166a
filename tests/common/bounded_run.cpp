#include "bounded_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace zarvek::testing {
namespace {

using Clock = std::chrono::steady_clock;

// One end of a pipe or a pidfd, closed with the object.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

bool MakePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.Reset(fds[0]);
  writeEnd.Reset(fds[1]);
  return true;
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(const std::vector<char*>& args, int out, int err) {
  ::setpgid(0, 0);
  const int devNull = ::open("/dev/null", O_RDONLY);
  if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) _exit(127);
  ::execvp(args[0], args.data());
  _exit(127);
}

// Appends what fd has to offer; false at its end (or on an error).
bool Drain(int fd, std::string& text) {
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  text.append(buffer, static_cast<std::size_t>(n));
  return true;
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

BoundedRun RunBounded(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  BoundedRun run;
  if (argv.empty()) return run;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  Fd outRead, outWrite, errRead, errWrite;
  if (!MakePipe(outRead, outWrite) || !MakePipe(errRead, errWrite)) return run;

  const Clock::time_point deadline = Clock::now() + limit;
  const pid_t pid = ::fork();
  if (pid < 0) return run;
  if (pid == 0) ExecChild(args, outWrite.get(), errWrite.get());
  run.started = true;
  ::setpgid(pid, pid);  // also here, so the group exists before any kill
  outWrite.Reset();
  errWrite.Reset();
  Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  // Ended (a zombie, not reaped yet, so its group id stays reserved).
  const auto ended = [pid] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
  };
  bool exited = false;
  while (outRead.get() >= 0 || errRead.get() >= 0 || !exited) {
    const bool watchProcess = !exited && process.get() >= 0;
    pollfd fds[3] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0},
                     {watchProcess ? process.get() : -1, POLLIN, 0}};
    int timeoutMs = RemainingMs(deadline);
    // Without a pidfd the process is looked at every few milliseconds.
    if (!exited && process.get() < 0 && timeoutMs > 20) timeoutMs = 20;
    const int ready = ::poll(fds, 3, timeoutMs);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents != 0 && !Drain(outRead.get(), run.output)) outRead.Reset();
    if (fds[1].revents != 0 && !Drain(errRead.get(), run.errors)) errRead.Reset();
    if (!exited) exited = ended();
    if (RemainingMs(deadline) == 0) break;
  }
  // Whatever is left of the group goes: the program when it overran the
  // limit, else processes it left behind.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.finished = exited;
  if (exited && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

}  // namespace zarvek::testing
