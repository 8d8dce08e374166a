/*
 * Starts programs through Subprocess and watches processes by two separate routes. A child started
 * here is waited for and reaped through its handle, which yields an exit status. A process with
 * another parent cannot be reaped from here, so it is found by scanning /proc, polled by process
 * id and ended by signals, with no exit status to report.
 */
#include "child_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace zarvek::testing {
namespace {

constexpr int kEndTimeoutMs = 10000;
constexpr char kDeletedSuffix[] = " (deleted)";

bool Gone(pid_t pid) {
  // A zombie of another parent still answers kill(); its state says it ended.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // '?' means the state could not be read and counts as still present. If the process vanished
  // after the kill() above, the next poll gets ESRCH.
  char state = '?';
  const std::string statPath = "/proc/" + std::to_string(pid) + "/stat";
  if (const installer::platform::UniqueFile file{std::fopen(statPath.c_str(), "r")}) {
    if (std::fscanf(file.get(), "%*d (%*[^)]) %c", &state) != 1) state = '?';
  }
  return state == 'Z' || state == 'X';
}

// Looks before checking the clock, so a process already gone gives true even with a timeout of 0.
bool WaitUntilGone(pid_t pid, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!Gone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& env,
                                                  const std::string& logPath,
                                                  std::string& error) {
  using installer::platform::ChildStream;
  installer::platform::SubprocessOptions options;
  options.argv = argv;
  // With the inherited environment cleared, the child sees just the entries of env; callers
  // wanting this process's variables too can pass the result of EnvironmentWith.
  options.clearEnvironment = true;
  options.environmentChanges = env;
  if (!logPath.empty()) {
    options.output = ChildStream::kFile;
    options.outputFile = logPath;
    options.appendToFiles = true;
    options.errors = ChildStream::kWithOutput;
  }
  options.group = installer::platform::SubprocessOptions::Group::kOwnGroup;
  options.starterEndSignal = SIGKILL;
  std::optional<installer::platform::Subprocess> child =
      installer::platform::Subprocess::Start(options, error);
  if (!child) return nullptr;
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(*child)));
}

std::optional<int> ChildProcess::Wait(int timeoutMs) {
  // Once reaped, later calls skip the wait and return the same stored status.
  if (!child_.reaped()) {
    const auto deadline = installer::platform::Subprocess::Clock::now() +
                          std::chrono::milliseconds(timeoutMs);
    if (!child_.WaitUntil(deadline)) return std::nullopt;
    child_.Reap();
  }
  return child_.shellStatus();
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes) {
  return installer::platform::EditedEnvironment(changes);
}

std::vector<pid_t> ProcessesWithExecutable(const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process folders in /proc have names made of digits alone; others, such as "self", are
    // skipped, which also keeps std::stol below from failing on text.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    std::string target = fs::read_symlink(entry.path() / "exe", linkError).string();
    if (linkError) continue;
    const std::string suffix = kDeletedSuffix;
    // For example, "/opt/a (deleted)" has 16 characters and the suffix 10, so the first 6,
    // "/opt/a", remain.
    if (target.size() > suffix.size() &&
        target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0) {
      target.resize(target.size() - suffix.size());
    }
    if (target == path) pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

bool EndProcess(pid_t pid) {
  if (Gone(pid)) return true;
  ::kill(pid, SIGTERM);
  if (WaitUntilGone(pid, kEndTimeoutMs)) return true;
  ::kill(pid, SIGKILL);
  return WaitUntilGone(pid, kEndTimeoutMs);
}

}  // namespace zarvek::testing
