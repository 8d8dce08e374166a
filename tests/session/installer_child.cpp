/*
 * Runs an installer as a child process for a test, with its output going to files, and collects
 * its exit code, signal and output once it has ended. Ended, Wait and Kill all finish through
 * Reap, which runs once per child and fills the outcome; a child that never started counts as
 * ended. A StartGate can be shared by several children to let them go together. The free functions
 * watch from outside: one waits for the first of several children to end, the other looks in /proc
 * for a connection to a port.
 */
#include "installer_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;

// The test's environment without display and proxy variables, plus extra.
std::vector<std::string> EnvironmentChanges(const std::map<std::string, std::string>& extra) {
  // A bare name removes the variable, while name=value sets it.
  std::vector<std::string> changes = {"DISPLAY",     "WAYLAND_DISPLAY", "http_proxy",
                                      "https_proxy", "HTTP_PROXY",      "HTTPS_PROXY",
                                      "all_proxy",   "ALL_PROXY",       "no_proxy",
                                      "NO_PROXY"};
  for (const auto& [name, value] : extra) changes.push_back(name + "=" + value);
  return changes;
}

// Inode numbers of the process's sockets.
std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  // A process that ends during the walk makes the iteration fail; the loop then stops and the
  // inodes found so far are returned.
  for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(it->path(), linkError).string();
    // For "socket:[12345]", 14 characters long, substr(8, 5) gives "12345". A descriptor closed
    // since the listing gives a link error and is skipped.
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
  // The remote address looks like "0100007F:1F90": the port follows the last colon in hexadecimal,
  // here 8080. State "01" is an established connection.
  const std::size_t colon = remote.rfind(':');
  if (colon == std::string::npos || state != "01") return false;
  return std::stoi(remote.substr(colon + 1), nullptr, 16) == port && inodes.contains(inode);
}

}  // namespace

StartGate::StartGate() {
  int ends[2];
  // Close-on-exec keeps the write end out of programs started later; a copy held there would keep
  // the gate shut after Open.
  if (::pipe2(ends, O_CLOEXEC) == 0) {
    read_ = ends[0];
    write_ = ends[1];
  }
}

// Opens the gate first, so children still waiting at it are not left hanging.
StartGate::~StartGate() {
  Open();
  if (read_ >= 0) ::close(read_);
}

// Closing the write end gives end of file to every holder of the read end at once. The reset to -1
// makes a second call do nothing, where it might otherwise close an unrelated descriptor that got
// the same number.
void StartGate::Open() {
  if (write_ >= 0) ::close(write_);
  write_ = -1;
}

InstallerChild::InstallerChild(const std::string& executable,
                               const InstallerChildOptions& options,
                               const std::string& outputDir)
    : outputDir_(outputDir) {
  using installer::platform::ChildStream;
  using installer::platform::Subprocess;
  using installer::platform::SubprocessOptions;
  SubprocessOptions start;
  // With a connect log the child is strace, which follows the installer's own children and writes
  // their connect calls to that file. The installer's path and arguments must come after strace's
  // options.
  if (!options.connectLog.empty()) {
    start.argv = {"/usr/bin/strace", "-f", "-qq", "--seccomp-bpf", "-e", "trace=connect", "-o",
                  options.connectLog};
  }
  start.argv.push_back(executable);
  start.argv.insert(start.argv.end(), options.arguments.begin(), options.arguments.end());
  start.environmentChanges = EnvironmentChanges(options.environment);
  // The directory has to exist before the start, since both output files lie in it.
  fs::create_directories(outputDir);
  start.output = ChildStream::kFile;
  start.outputFile = outputDir + "/out.txt";
  start.errors = ChildStream::kFile;
  start.errorsFile = outputDir + "/err.txt";
  start.group = SubprocessOptions::Group::kOwnGroup;
  start.starterEndSignal = SIGKILL;
  start.mountNamespaceFd = options.mountNamespaceFd;
  start.startGateFd = options.gate != nullptr ? options.gate->readFd() : -1;
  child_ = Subprocess::Start(start, startError_);
}

InstallerChild::InstallerChild(const std::string& executable,
                               const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& environment,
                               const std::string& outputDir, const StartGate& gate)
    : InstallerChild(executable,
                     InstallerChildOptions{.arguments = arguments,
                                           .environment = environment,
                                           .gate = &gate},
                     outputDir) {}

InstallerChild::~InstallerChild() { Kill(); }

// Needs a started child that has ended or been killed. The files are read after the process is
// reaped, so they hold what it wrote up to its end.
void InstallerChild::Reap() {
  child_->Reap();
  outcome_.exitCode = child_->exitCode();
  outcome_.signal = child_->signal();
  outcome_.out = ReadFile(outputDir_ + "/out.txt");
  outcome_.err = ReadFile(outputDir_ + "/err.txt");
}

bool InstallerChild::Ended() {
  if (!child_ || child_->reaped()) return true;
  if (!child_->Ended()) return false;
  Reap();
  return true;
}

// False means the time ran out, but the child has been killed and reaped by then and the outcome
// is filled in. A later call therefore returns true.
bool InstallerChild::Wait(int timeoutMs) {
  if (!child_ || child_->reaped()) return true;
  const bool ended = child_->WaitUntil(installer::platform::Subprocess::Clock::now() +
                                       std::chrono::milliseconds(timeoutMs));
  if (!ended) child_->Kill(SIGKILL);
  Reap();
  return ended;
}

void InstallerChild::Kill() {
  if (!child_ || child_->reaped()) return;
  child_->Kill(SIGKILL);
  Reap();
}

// Returns the index of an ended child, or -1 on timeout, which leaves the children running. When
// several have ended between two looks, the lowest index wins, whichever ended first. The children
// are looked at before the deadline, so a timeout of 0 still checks them once.
int WaitForFirstEnd(const std::vector<InstallerChild*>& children, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (children[i]->Ended()) return static_cast<int>(i);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    // A pidfd becomes readable when its process ends, so poll can sleep for the whole remaining
    // time if each child has one. Otherwise it sleeps at most 10 ms, or 3 ms when just 3 are left.
    // Its result is not needed, as the loop asks the children again.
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
  // The tables below list the sockets of the process's whole network namespace, so the inodes are
  // needed to pick out its own.
  const std::set<std::string> inodes = SocketInodes(pid);
  if (inodes.empty()) return false;
  // An IPv6 socket talking to an IPv4 address is listed in tcp6, so both tables are searched. A
  // table that cannot be opened yields no lines.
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
