#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zarvek::installer::platform {

// Option bits of RunningApplication::activateWithOptions.
inline constexpr unsigned kActivateAllWindows = 1u << 0;
inline constexpr unsigned kActivateIgnoringOtherApps = 1u << 1;

// One running copy of an application bundle: a process whose executable lies
// in X.app/Contents/MacOS/. A cheap value that refers to the process by its id
// and start time, so a request never reaches a later process that happens to
// reuse the id. Any thread; nothing is cached beyond what the query saw.
class RunningApplication {
 public:
  pid_t processIdentifier() const { return pid_; }
  // The process group the process was in when the query saw it.
  pid_t processGroupIdentifier() const { return processGroup_; }
  // The X.app folder the executable lives in.
  const std::string& bundlePath() const { return bundlePath_; }
  // The /proc/<pid>/exe target with the kernel's " (deleted)" suffix removed:
  // the path the process was started from, even when that file has since been
  // replaced or deleted.
  const std::string& executablePath() const { return executablePath_; }
  // Start time in clock ticks since boot (/proc/<pid>/stat field 22).
  std::uint64_t startTime() const { return startTime_; }

  // Polite request to quit (SIGTERM). False when the signal could not be sent:
  // the process has ended (or is another one by now) or may not be signalled.
  bool terminate() const;
  // Immediate end (SIGKILL); false as for terminate.
  bool forceTerminate() const;

  // Brings the process's windows forward: an EWMH _NET_ACTIVE_WINDOW request
  // (source indication "pager", which window managers honour without focus-
  // stealing checks, so kActivateIgnoringOtherApps always holds) for each
  // top-level window of _NET_CLIENT_LIST, on every screen, whose _NET_WM_PID
  // is this process: all of them with kActivateAllWindows, else the first.
  // Blocks for a few round trips to the X server named by $DISPLAY, at most
  // 2 s. Without $DISPLAY, in a process that must not connect to a display
  // (RuntimeSettings::connectToDisplay), or with a server that cannot be
  // reached or does not answer in time the request counts as made: true. With a server: true when at least one request was sent,
  // false when the process has no listed window.
  bool activateWithOptions(unsigned options) const;

  // Every running process whose executable lies in <bundle>.app/Contents/MacOS/
  // of a bundle whose Info.plist has this CFBundleIdentifier, including a
  // process whose executable was replaced or deleted since it started (the
  // Info.plist now at the bundle's path decides). Processes of every user
  // when this process runs as root (effective user id 0), else only those of
  // the current real user. A process of another mount namespace counts only
  // when its executable is the very file (device and inode) at that path in
  // this process's namespace, so a replaced or deleted one there does not.
  // Oldest first by start time, ties by process id. Processes that cannot be
  // read and ended processes not yet reaped are left out. An empty
  // identifier gives an empty list. Reads /proc; blocks briefly.
  static std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(
      const std::string& identifier);

 private:
  RunningApplication(pid_t pid, pid_t processGroup, std::uint64_t startTime,
                     std::string bundlePath, std::string executablePath);
  bool SendSignal(int signal) const;

  pid_t pid_ = 0;
  pid_t processGroup_ = 0;
  std::uint64_t startTime_ = 0;
  std::string bundlePath_;
  std::string executablePath_;
};

// Opens the application bundle at bundlePath: starts
// Contents/MacOS/<CFBundleExecutable> with no arguments and this process's
// environment, detached in its own session, working folder "/", stdin from
// /dev/null, stdout and stderr to /dev/null (the application must outlive
// the installer's output pipes), no other descriptor. completion is
// called exactly once, on any thread (callers must not rely on which; this
// implementation calls it before returning): (true, "") once the executable
// has started, or (false, English text) when there is no bundle, no
// CFBundleExecutable entry, no such file, an executable that is not inside
// the bundle (an absolute entry, one with a ".." component, or one whose
// symbolic links lead out of the bundle: it is never started), a file that
// cannot be executed, or the start failed. The started process is reaped by a detached thread when
// it ends, so it never lingers as a zombie of this process.
void OpenApplicationAtPath(const std::string& bundlePath,
                           std::function<void(bool ok, std::string error)> completion);

// This process's id.
pid_t CurrentProcessIdentifier();

}  // namespace zarvek::installer::platform
