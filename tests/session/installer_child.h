// The real installer executable as a child process of a test: its own
// environment, optionally held at a start gate until the test opens it
// (several children then start at the same instant, and another process can
// join a child's process group before the installer runs), inside a private
// mount namespace or under strace counting its connect() calls; standard
// output and error kept in files.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/subprocess.h"

namespace zarvek::testing {

// A pipe whose write end only the test holds: children block reading it
// until Open() closes that end. One-shot; test thread only.
class StartGate {
 public:
  StartGate();
  ~StartGate();
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;

  void Open();
  int readFd() const { return read_; }
  int writeFd() const { return write_; }

 private:
  int read_ = -1;
  int write_ = -1;
};

struct ChildOutcome {
  int exitCode = -1;  // -1 when it did not end normally
  int signal = 0;     // the signal that ended it
  std::string out;
  std::string err;
};

// How an installer child is started beyond its executable and output folder.
struct InstallerChildOptions {
  std::vector<std::string> arguments;
  // Set in the child's environment on top of the test's own, from which
  // DISPLAY, WAYLAND_DISPLAY and every proxy variable are removed first.
  std::map<std::string, std::string> environment;
  // Held here until the gate opens (nullptr: runs at once).
  const StartGate* gate = nullptr;
  // A mount namespace (PrivateMounts::namespaceFd) the child joins first.
  int mountNamespaceFd = -1;
  // When set, the installer runs under `strace -f -e trace=connect` writing
  // here.
  std::string connectLog;
};

class InstallerChild {
 public:
  // Starts at once. The child leads a process group of its own (strace and
  // the installer it runs end together), gets SIGKILL when the test thread
  // ends, and runs `executable` as the options say. Standard output and
  // error go to outputDir/out.txt and err.txt (outputDir is made);
  // standard input is /dev/null. pid() is -1 when it could not be started,
  // with the reason in startError().
  InstallerChild(const std::string& executable, const InstallerChildOptions& options,
                 const std::string& outputDir);
  InstallerChild(const std::string& executable, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment,
                 const std::string& outputDir, const StartGate& gate);
  // Kills the child's group and reaps the child when it still runs.
  ~InstallerChild();
  InstallerChild(const InstallerChild&) = delete;
  InstallerChild& operator=(const InstallerChild&) = delete;

  pid_t pid() const { return child_ ? child_->pid() : -1; }
  const std::string& startError() const { return startError_; }
  // A descriptor that becomes readable when the child ends (-1 without
  // pidfd support, or once it was reaped).
  int pidfd() const { return child_ ? child_->pidfd() : -1; }
  // True once the child has ended; reaps it and fills outcome() then.
  // Never blocks.
  bool Ended();
  // Blocks until the child ends or the guard time passes (then it is
  // killed); false on time-out.
  bool Wait(int timeoutMs = 180000);
  // SIGKILL to the child's process group, then reaps the child.
  void Kill();
  const ChildOutcome& outcome() const { return outcome_; }

 private:
  void Reap();

  std::optional<installer::platform::Subprocess> child_;
  std::string startError_;
  std::string outputDir_;
  ChildOutcome outcome_;
};

// Blocks until one of the children has ended; its index, or -1 when none
// ended within timeoutMs.
int WaitForFirstEnd(const std::vector<InstallerChild*>& children, int timeoutMs);

// True when the process holds an established TCP connection (IPv4 or IPv6)
// to this port.
bool ConnectedToPort(pid_t pid, int port);

}  // namespace zarvek::testing
