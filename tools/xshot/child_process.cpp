#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace zarvek::testing {
namespace {

constexpr int kEndTimeoutMs = 10000;
constexpr char kDeletedSuffix[] = " (deleted)";

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

bool Gone(pid_t pid) {
  // A zombie of another parent still answers kill(); its state says it ended.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  char state = '?';
  const std::string statPath = "/proc/" + std::to_string(pid) + "/stat";
  if (FILE* file = std::fopen(statPath.c_str(), "r")) {
    if (std::fscanf(file, "%*d (%*[^)]) %c", &state) != 1) state = '?';
    std::fclose(file);
  }
  return state == 'Z' || state == 'X';
}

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
  if (argv.empty()) {
    error = "no program to start";
    return nullptr;
  }
  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> args = argv;
  std::vector<std::string> variables = env;
  std::vector<char*> argp = Pointers(args);
  std::vector<char*> envp = Pointers(variables);
  const int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int logFd = logPath.empty()
                        ? -1
                        : ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (nullFd < 0 || (!logPath.empty() && logFd < 0)) {
    error = "cannot open " + (nullFd < 0 ? std::string("/dev/null") : logPath) + ": " +
            std::strerror(errno);
    if (nullFd >= 0) ::close(nullFd);
    return nullptr;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // A group of its own, as a desktop's launcher gives every program: the
    // installer never counts its own group among running copies.
    ::setpgid(0, 0);
    ::dup2(nullFd, STDIN_FILENO);
    if (logFd >= 0) {
      ::dup2(logFd, STDOUT_FILENO);
      ::dup2(logFd, STDERR_FILENO);
    }
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  const int forkErrno = errno;
  ::close(nullFd);
  if (logFd >= 0) ::close(logFd);
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(forkErrno);
    return nullptr;
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  return child;
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::optional<int> ChildProcess::Wait(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!status_) {
    int status = 0;
    const pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (result < 0 && errno != EINTR) {
      status_ = -1;  // not ours to wait for any more
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> result;
  const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    bool changed = false;
    for (const std::string& change : changes) changed = changed || nameOf(change) == nameOf(variable);
    if (!changed) result.push_back(variable);
  }
  for (const std::string& change : changes) {
    if (change.find('=') != std::string::npos) result.push_back(change);
  }
  return result;
}

std::vector<pid_t> ProcessesWithExecutable(const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    std::string target = fs::read_symlink(entry.path() / "exe", linkError).string();
    if (linkError) continue;
    const std::string suffix = kDeletedSuffix;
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
