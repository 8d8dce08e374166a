#include "install/command_runner.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>

#include "platform/subprocess.h"
#include "platform/unique_fd.h"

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

// Starts /bin/sh -c line in a process group of its own with standard output
// on a pipe; registers the group. nullopt when it cannot be started or the
// commands were stopped.
std::optional<platform::Subprocess> SpawnShell(const std::string& line) {
  platform::SubprocessOptions options;
  options.argv = {"/bin/sh", "-c", line};
  options.input = platform::ChildStream::kInherit;
  options.output = platform::ChildStream::kPipe;
  options.group = platform::SubprocessOptions::Group::kOwnGroup;
  RunningCommands& running = Running();
  std::lock_guard lock(running.mutex);
  if (running.stopped) return std::nullopt;
  std::string error;
  std::optional<platform::Subprocess> shell = platform::Subprocess::Start(options, error);
  if (shell) {
    running.groups.insert(shell->pid());
    PutInSlot(shell->pid());
  }
  return shell;
}

// Reads what the command prints as the shell pipe always was read: in
// pieces of up to a line, each appended as text (a NUL byte ends its piece).
void ReadAll(platform::UniqueFd fd, std::string& output) {
  platform::UniqueFile file(::fdopen(fd.get(), "r"));
  if (!file) return;
  [[maybe_unused]] const int ownedByFile = fd.Release();
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) output.append(buffer);
}

// Reaps the shell and unregisters its group. When the group was stopped,
// waits (bounded) until none of its processes is left, so that nothing of
// the command still writes once RunCommand returns. The raw wait status, or
// -1 when the shell could not be waited for.
int ReapShell(platform::Subprocess& shell) {
  const pid_t pid = shell.pid();
  shell.Reap();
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
  return shell.rawStatus();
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
    std::optional<platform::Subprocess> shell = SpawnShell(line);
    if (!shell) {
      exitCode = -1;
      return false;
    }
    try {
      ReadAll(shell->TakeOutput(), output);
    } catch (const std::bad_alloc&) {
      ReapShell(*shell);
      throw;
    }
    const int status = ReapShell(*shell);
    exitCode = status == -1 ? -1 : DecodeWaitStatus(status);
    return exitCode == 0;
  } catch (const std::bad_alloc&) {
    // The pipe was closed and the shell reaped while unwinding; output
    // keeps what fit.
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
