#pragma once

// Processes that the end-to-end test and the start-up benchmark start and
// end: the installer, the minimal Qt program, and what the installer opens.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/subprocess.h"

namespace zarvek::testing {

// A program started for a test or benchmark, in a process group of its own
// (as a desktop's launcher gives every program: the installer never counts
// its own group among running copies).
class ChildProcess {
 public:
  // Starts argv[0] (a path, not looked up on PATH) with argv and the
  // environment env ("NAME=value" entries), standard input from /dev/null,
  // standard output and error appended to logPath (empty: inherited). The
  // child gets SIGKILL if the thread that started it ends first. nullptr
  // with an English text in error when it cannot be started.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& env,
                                             const std::string& logPath, std::string& error);
  // A child still running gets SIGKILL; it is reaped either way.
  ~ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return child_.pid(); }
  // Waits up to timeoutMs (0: only looks) for the child to end. Its exit
  // status, or 128 + the signal that ended it; nullopt while it runs.
  std::optional<int> Wait(int timeoutMs);
  bool Running() { return !Wait(0).has_value(); }

 private:
  explicit ChildProcess(installer::platform::Subprocess child) : child_(std::move(child)) {}

  installer::platform::Subprocess child_;
};

// This process's environment with changes applied: "NAME=value" sets,
// "NAME" alone removes.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes);

// Every process, whoever its parent, whose /proc/<pid>/exe is path (the
// kernel's " (deleted)" suffix ignored). Processes that cannot be read are
// left out.
std::vector<pid_t> ProcessesWithExecutable(const std::string& path);

// Ends a process that is not a child of this one: SIGTERM, up to 10 s for it
// to go, then SIGKILL and up to 10 s more. True when it is gone.
bool EndProcess(pid_t pid);

}  // namespace zarvek::testing
