#include "installer_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "private_mounts.h"
#include "temp_dir.h"

extern char** environ;

namespace zarvek::testing {
namespace {

bool Dropped(const std::string& name) {
  static const char* const kDropped[] = {"DISPLAY",     "WAYLAND_DISPLAY", "http_proxy",
                                         "https_proxy", "HTTP_PROXY",      "HTTPS_PROXY",
                                         "all_proxy",   "ALL_PROXY",       "no_proxy",
                                         "NO_PROXY"};
  for (const char* dropped : kDropped) {
    if (name == dropped) return true;
  }
  return false;
}

std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (Dropped(name) || extra.contains(name)) continue;
    env.push_back(text);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::unique_ptr<InstallerProcess> InstallerProcess::Launch(const std::string& executable,
                                                           const LaunchOptions& options,
                                                           const std::string& outputDir) {
  std::vector<std::string> argv;
  if (!options.connectLog.empty()) {
    argv = {"/usr/bin/strace", "-f", "-qq", "--seccomp-bpf", "-e", "trace=connect", "-o",
            options.connectLog};
  }
  argv.push_back(executable);
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> env = ChildEnvironment(options.environment);
  std::vector<char*> argvPointers = Pointers(argv);
  std::vector<char*> envPointers = Pointers(env);
  const std::string outPath = outputDir + "/out.txt";
  const std::string errPath = outputDir + "/err.txt";
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int nsFd = options.mounts != nullptr ? options.mounts->namespaceFd() : -1;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    // Its own group: strace and the installer it runs end together.
    ::setpgid(0, 0);
    if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNS) != 0) ::_exit(125);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::execve(argvPointers[0], argvPointers.data(), envPointers.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return nullptr;
  }
  std::unique_ptr<InstallerProcess> process(new InstallerProcess());
  process->pid_ = pid;
  process->outputDir_ = outputDir;
  return process;
}

InstallerProcess::~InstallerProcess() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool InstallerProcess::Wait(Outcome& outcome, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  outcome.out = ReadFile(outputDir_ + "/out.txt");
  outcome.err = ReadFile(outputDir_ + "/err.txt");
  return ended;
}

int ConnectCalls(const std::string& connectLog, int port) {
  const std::string needle = "sin_port=htons(" + std::to_string(port) + ")";
  std::ifstream in(connectLog);
  int calls = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("connect(") != std::string::npos && line.find(needle) != std::string::npos)
      ++calls;
  }
  return calls;
}

}  // namespace zarvek::testing
