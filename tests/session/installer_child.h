// The real installer executable as a child process of a test, held at a
// start gate until the test opens it: several children then start at the
// same instant, and another process can join a child's process group before
// the installer runs.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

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

class InstallerChild {
 public:
  // Forks at once. The child leads a process group of its own, waits for
  // the gate, then runs `executable` with `arguments` in the test's
  // environment without display and proxy variables, plus `environment`.
  // Standard output and error go to outputDir/out.txt and err.txt; standard
  // input is /dev/null. pid() is -1 when the fork failed.
  InstallerChild(const std::string& executable, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment,
                 const std::string& outputDir, const StartGate& gate);
  // Kills the child's group and reaps the child when it still runs.
  ~InstallerChild();
  InstallerChild(const InstallerChild&) = delete;
  InstallerChild& operator=(const InstallerChild&) = delete;

  pid_t pid() const { return pid_; }
  // A descriptor that becomes readable when the child ends (-1 without
  // pidfd support).
  int pidfd() const { return pidfd_; }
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
  void Reaped(int status);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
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
