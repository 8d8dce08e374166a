#include "install/command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>

namespace zarvek::installer {
namespace {

// Letters, digits and these ten characters need no quoting in sh.
bool IsShellSafe(const std::string& arg) {
  if (arg.empty()) return false;
  for (unsigned char c : arg) {
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    bool mark = c == '@' || c == '%' || c == '+' || c == '=' || c == ':' || c == ',' ||
                c == '.' || c == '/' || c == '-' || c == '_';
    if (!alnum && !mark) return false;
  }
  return true;
}

void AppendQuoted(std::string& line, const std::string& arg) {
  if (IsShellSafe(arg)) {
    line += arg;
    return;
  }
  line += '\'';
  for (char c : arg) {
    if (c == '\'') {
      line += "'\\''";
    } else {
      line += c;
    }
  }
  line += '\'';
}

// The process groups of the commands running now; stopped_ once
// StopRunningCommands was called.
struct RunningCommands {
  std::mutex mutex;
  std::set<pid_t> groups;
  bool stopped = false;
};

RunningCommands& Running() {
  static RunningCommands running;
  return running;
}

// The same groups for a signal handler, which may take no lock: a fixed
// set of slots, 0 when free. A group that finds no free slot is still
// stopped by StopRunningCommands.
constexpr std::size_t kSignalSlots = 32;
std::atomic<pid_t> gGroupSlots[kSignalSlots];

void PutInSlot(pid_t group) {
  for (auto& slot : gGroupSlots) {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, group)) return;
  }
}

void TakeFromSlot(pid_t group) {
  for (auto& slot : gGroupSlots) {
    pid_t expected = group;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

// Closes a descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void release() { fd_ = -1; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Starts /bin/sh -c line in a process group of its own with standard output
// on writeEnd; registers the group. -1 when it cannot be started or the
// commands were stopped.
pid_t SpawnShell(const std::string& line, int writeEnd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, writeEnd, STDOUT_FILENO);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
  pid_t pid = -1;
  {
    RunningCommands& running = Running();
    std::lock_guard lock(running.mutex);
    if (!running.stopped &&
        ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char**>(argv), environ) == 0) {
      running.groups.insert(pid);
      PutInSlot(pid);
    } else {
      pid = -1;
    }
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Reads what the command prints as the shell pipe always was read: in
// pieces of up to a line, each appended as text (a NUL byte ends its piece).
// Takes over fd.
void ReadAll(int fd, std::string& output) {
  std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "r"));
  if (!file) {
    ::close(fd);
    return;
  }
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) output.append(buffer);
}

// Reaps the shell and unregisters its group. When the group was stopped,
// waits (bounded) until none of its processes is left, so that nothing of
// the command still writes once RunCommand returns.
int ReapShell(pid_t pid) {
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  bool stopped = false;
  {
    RunningCommands& running = Running();
    std::lock_guard lock(running.mutex);
    running.groups.erase(pid);
    TakeFromSlot(pid);
    stopped = running.stopped;
  }
  if (stopped) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::kill(-pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return reaped < 0 ? -1 : status;
}

}  // namespace

std::string BuildCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    AppendQuoted(line, args[i]);
  }
  return line;
}

int DecodeWaitStatus(int status) {
  if ((status & 0x7f) != 0) return status;
  return (status >> 8) & 0xff;
}

bool RunCommand(const std::vector<std::string>& args, int& exitCode, std::string& output) {
  if (args.empty()) {
    exitCode = -1;
    return false;
  }
  try {
    const std::string line = BuildCommandLine(args) + " 2>&1";
    output.clear();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      exitCode = -1;
      return false;
    }
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);
    const pid_t pid = SpawnShell(line, writeEnd.get());
    writeEnd.reset();
    if (pid < 0) {
      exitCode = -1;
      return false;
    }
    const int fd = readEnd.get();
    readEnd.release();
    ReadAll(fd, output);
    const int status = ReapShell(pid);
    exitCode = status == -1 ? -1 : DecodeWaitStatus(status);
    return exitCode == 0;
  } catch (const std::bad_alloc&) {
    // The descriptors were closed while unwinding; output keeps what fit.
    exitCode = -1;
    return false;
  }
}

void KillRunningCommandsNow() {
  for (auto& slot : gGroupSlots) {
    const pid_t group = slot.load();
    if (group > 0) ::kill(-group, SIGKILL);
  }
}

void StopRunningCommands() {
  RunningCommands& running = Running();
  std::lock_guard lock(running.mutex);
  running.stopped = true;
  for (const pid_t group : running.groups) ::kill(-group, SIGKILL);
}

}  // namespace zarvek::installer
