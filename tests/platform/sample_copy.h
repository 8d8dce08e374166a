#pragma once

// Sample application bundles and the running copies the tests start from them.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace zarvek::testing {

// Lays out <root>/<name> as a bundle with this CFBundleIdentifier and
// CFBundleExecutable "Sample", and copies the sample program to
// <name>/<executableFolder>/Sample. Returns the bundle's path.
std::string MakeSampleBundle(const std::string& root, const std::string& name,
                             const std::string& identifier,
                             const std::string& executableFolder = "Contents/MacOS");

// Copies the sample program to path (replacing nothing: path must be free).
void CopySampleProgram(const std::string& path);

// How a copy is started. The defaults give a process of this user in a
// process group of its own (never the test's: an installer under test leaves
// its own process group alone).
struct SampleStart {
  std::optional<uid_t> asUser;
  // 0: a group of its own; else the existing group (of this session) to join.
  pid_t processGroup = 0;
  // Runs in the child between fork and exec (async-signal-safe calls only);
  // a non-zero result ends the child at once with that exit status.
  std::function<int()> beforeExec;
};

// One copy of the sample program, started by this process with a mode
// ("polite" or "stubborn"). Killed and reaped when it goes, unless Reap()
// did that already.
class SampleCopy {
 public:
  SampleCopy(const std::string& executable, const std::string& mode,
             std::optional<uid_t> asUser = std::nullopt);
  SampleCopy(const std::string& executable, const std::string& mode, const SampleStart& start);
  ~SampleCopy();
  SampleCopy(const SampleCopy&) = delete;
  SampleCopy& operator=(const SampleCopy&) = delete;

  pid_t pid() const { return pid_; }
  // True once the copy said "ready"; false when it ended first.
  bool WaitReady();
  // Sends SIGUSR1 and waits for the "pong" that only a live copy gives.
  bool Ping();
  // Waits for the copy to end and reaps it; the wait status.
  int Reap();
  // Waits for the copy to end without reaping it (it stays a zombie).
  void WaitUntilEnded();

 private:
  bool ReadLine(const std::string& expected);

  pid_t pid_ = -1;
  int output_ = -1;
  bool reaped_ = false;
};

// Polls condition every few milliseconds until it holds or a generous limit
// (30 s, far beyond any normal run) has passed; the last result.
bool WaitUntil(const std::function<bool()>& condition);

// Blocks until the clock ticks that /proc/<pid>/stat start times count have
// moved past this process's start time, so a copy started next is younger.
void WaitPastStartOf(pid_t pid);

// Field 3 of /proc/<pid>/stat ('Z' for an unreaped ended process); '\0' when
// there is no such process.
char ProcessState(pid_t pid);

}  // namespace zarvek::testing
