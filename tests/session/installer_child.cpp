#include "installer_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "temp_dir.h"

extern char** environ;

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;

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

// The child's side between fork and exec: async-signal-safe calls only.
[[noreturn]] void RunChild(pid_t parent, int out, int err, const StartGate& gate,
                           char* const* argv, char* const* envp) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(126);
  ::setpgid(0, 0);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  const int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, STDIN_FILENO);
  ::close(gate.writeFd());
  char byte = 0;
  while (::read(gate.readFd(), &byte, 1) < 0 && errno == EINTR) {
  }
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

// Inode numbers of the process's sockets.
std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(it->path(), linkError).string();
    if (!linkError && target.rfind("socket:[", 0) == 0 && target.back() == ']')
      inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// True when a line of /proc/<pid>/net/tcp{,6} is an established connection
// to the port over one of these sockets.
bool EstablishedTo(const std::string& line, int port, const std::set<std::string>& inodes) {
  std::istringstream fields(line);
  std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
  if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode))
    return false;
  const std::size_t colon = remote.rfind(':');
  if (colon == std::string::npos || state != "01") return false;
  return std::stoi(remote.substr(colon + 1), nullptr, 16) == port && inodes.contains(inode);
}

}  // namespace

StartGate::StartGate() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) == 0) {
    read_ = ends[0];
    write_ = ends[1];
  }
}

StartGate::~StartGate() {
  Open();
  if (read_ >= 0) ::close(read_);
}

void StartGate::Open() {
  if (write_ >= 0) ::close(write_);
  write_ = -1;
}

InstallerChild::InstallerChild(const std::string& executable,
                               const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& environment,
                               const std::string& outputDir, const StartGate& gate)
    : outputDir_(outputDir) {
  std::vector<std::string> argv = {executable};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env = ChildEnvironment(environment);
  std::vector<char*> argvPointers = Pointers(argv);
  std::vector<char*> envPointers = Pointers(env);
  fs::create_directories(outputDir);
  const std::string outPath = outputDir + "/out.txt";
  const std::string errPath = outputDir + "/err.txt";
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) RunChild(parent, out, err, gate, argvPointers.data(), envPointers.data());
  ::close(out);
  ::close(err);
  if (pid_ < 0) return;
  // The group exists before the constructor returns, whoever runs first.
  ::setpgid(pid_, pid_);
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

InstallerChild::~InstallerChild() {
  if (pid_ > 0 && !reaped_) Kill();
  if (pidfd_ >= 0) ::close(pidfd_);
}

void InstallerChild::Reaped(int status) {
  reaped_ = true;
  outcome_.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  outcome_.out = ReadFile(outputDir_ + "/out.txt");
  outcome_.err = ReadFile(outputDir_ + "/err.txt");
}

bool InstallerChild::Ended() {
  if (reaped_ || pid_ <= 0) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  Reaped(status);
  return true;
}

bool InstallerChild::Wait(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!Ended()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      Kill();
      return false;
    }
    if (pidfd_ >= 0) {
      pollfd ended{pidfd_, POLLIN, 0};
      ::poll(&ended, 1, 100);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return true;
}

void InstallerChild::Kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  Reaped(status);
}

int WaitForFirstEnd(const std::vector<InstallerChild*>& children, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (children[i]->Ended()) return static_cast<int>(i);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    std::vector<pollfd> fds;
    for (InstallerChild* child : children) {
      if (child->pidfd() >= 0) fds.push_back({child->pidfd(), POLLIN, 0});
    }
    // Without pidfds the children are looked at every few milliseconds.
    const int wait = fds.size() == children.size() ? static_cast<int>(left.count()) : 10;
    ::poll(fds.data(), fds.size(), std::min(wait, static_cast<int>(left.count())));
  }
}

bool ConnectedToPort(pid_t pid, int port) {
  const std::set<std::string> inodes = SocketInodes(pid);
  if (inodes.empty()) return false;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      if (EstablishedTo(line, port, inodes)) return true;
    }
  }
  return false;
}

}  // namespace zarvek::testing
