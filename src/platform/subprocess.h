// Subprocess: the one way the installer, its tools and its tests start a
// child program. An argv vector (no shell), edits to the environment, where
// the three standard descriptors lead, an own process group or session, and
// the child's end: waited for with or without a time limit, then reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace zarvek::installer::platform {

// Where one of the child's standard descriptors leads.
enum class ChildStream {
  kInherit,     // this process's own descriptor
  kNull,        // /dev/null
  kPipe,        // a pipe whose other end this process reads (output, errors)
  kFile,        // a file, created mode 0644 (output, errors)
  kWithOutput,  // the same as standard output (errors only)
};

struct SubprocessOptions {
  // argv[0] is the program: a path; with searchPath a bare name is looked up
  // on PATH as the shell would.
  std::vector<std::string> argv;
  bool searchPath = false;

  // The child's environment: this process's (none with clearEnvironment),
  // then each change in order: "NAME=value" sets NAME, "NAME" removes it.
  std::vector<std::string> environmentChanges;
  bool clearEnvironment = false;

  ChildStream input = ChildStream::kNull;  // kInherit or kNull
  ChildStream output = ChildStream::kInherit;
  ChildStream errors = ChildStream::kInherit;
  std::string outputFile;  // with kFile
  std::string errorsFile;  // with kFile
  bool appendToFiles = false;  // else each file is truncated

  enum class Group {
    kInherited,   // this process's group
    kOwnGroup,    // a new group led by the child: Kill reaches all it starts
    kOwnSession,  // a new session (and group), detached from the terminal
  };
  Group group = Group::kInherited;

  // Descriptors of this process handed on under a number of the child's
  // own (above 2): {this process's descriptor, the child's number}.
  std::vector<std::pair<int, int>> passedDescriptors;

  std::string workingFolder;  // empty: this process's
  // Default signal dispositions and an empty signal mask instead of the
  // starting thread's.
  bool defaultSignals = false;
  // Every descriptor above 2 (and above the passed ones) closed in the
  // child, not only those marked close-on-exec.
  bool closeOtherDescriptors = false;

  // Reaped when it ends by a thread of this process, made before the child
  // starts, so that no child is ever left unreaped (Start fails when no
  // thread can be made). The Subprocess then only reports the id.
  bool reapInBackground = false;

  // For tests; any of these starts the child with fork instead of posix_spawn.
  // Sent to the child when the thread that started it ends (0: nothing).
  int starterEndSignal = 0;
  // A mount namespace (a descriptor of /proc/<pid>/ns/mnt) to join.
  int mountNamespaceFd = -1;
  // Read by the child to its end before the program runs. Every other
  // descriptor above 2 (and above the passed ones) is closed in the child
  // first, so the end comes when this process closes the pipe's write end.
  int startGateFd = -1;
};

// One started child. Movable, not copyable. Destroying a Subprocess whose
// child was not reaped kills it (its group with kOwnGroup or kOwnSession) and
// reaps it; one started with reapInBackground is left alone.
// One thread at a time.
class Subprocess {
 public:
  using Clock = std::chrono::steady_clock;

  // Why Start failed: the system's error number and an English text naming
  // the program; noReaper when reapInBackground found no thread.
  struct StartError {
    int number = 0;
    bool noReaper = false;
    std::string text;
  };

  // Starts the program; nullopt when it cannot be started (with posix_spawn
  // also when it cannot be run; with fork such a child ends at once with
  // status 127).
  static std::optional<Subprocess> Start(const SubprocessOptions& options, StartError& error);
  static std::optional<Subprocess> Start(const SubprocessOptions& options, std::string& error);

  ~Subprocess();
  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  // Readable once the child has ended; -1 without pidfd support.
  int pidfd() const { return pidfd_.get(); }
  // The read ends of kPipe output and errors (-1 otherwise).
  int outputFd() const { return output_.get(); }
  int errorsFd() const { return errors_.get(); }
  UniqueFd TakeOutput() { return std::move(output_); }
  void CloseOutput() { output_.Reset(); }

  // True once the child has ended, waiting until deadline at the most. Does
  // not reap: the ended child keeps its process id and group id, so Kill
  // still reaches only what it left behind.
  bool WaitUntil(Clock::time_point deadline);
  bool Ended() { return WaitUntil(Clock::now()); }

  // Reads the kPipe output and errors (when given) until both are at their
  // end and the child has ended, or until deadline. True when the child
  // ended by then (not reaped yet).
  bool Collect(std::string* output, std::string* errors, Clock::time_point deadline);

  // Sends signal to the child's group (kOwnGroup, kOwnSession) or the child;
  // nothing once it was reaped.
  void Kill(int signal);

  // Blocks until the child ends and reaps it. False when it cannot be waited
  // for (rawStatus() then stays -1). Closes the pidfd.
  bool Reap();
  bool reaped() const { return reaped_; }

  // After Reap: the raw wait status (-1: unknown); the exit status (-1 when
  // it did not exit normally); the signal that ended it (0: none); the exit
  // status or 128 + the signal, as a shell's $? gives it (-1: unknown).
  int rawStatus() const { return status_; }
  int exitCode() const;
  int signal() const;
  int shellStatus() const;

 private:
  Subprocess() = default;

  pid_t pid_ = -1;
  bool ownGroup_ = false;
  bool reaped_ = false;
  bool detached_ = false;
  int status_ = -1;
  UniqueFd pidfd_;
  UniqueFd output_;
  UniqueFd errors_;
};

// This process's environment with changes applied as
// SubprocessOptions::environmentChanges describes.
std::vector<std::string> EditedEnvironment(const std::vector<std::string>& changes,
                                           bool clear = false);

}  // namespace zarvek::installer::platform
