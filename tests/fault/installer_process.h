// The real installer executable as a child process of a fault test: an
// InstallerChild (tests/session/installer_child.h) started at once, with
// the fault tests' launch options.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "installer_child.h"

namespace zarvek::testing {

class PrivateMounts;

struct LaunchOptions {
  std::vector<std::string> arguments;
  // Set in the child's environment on top of the test's own, from which
  // DISPLAY, WAYLAND_DISPLAY and every proxy variable are removed first.
  std::map<std::string, std::string> environment;
  // Join this mount namespace before exec.
  const PrivateMounts* mounts = nullptr;
  // When set, the installer runs under `strace -f -e trace=connect` writing
  // here (see ConnectCalls).
  std::string connectLog;
};

using Outcome = ChildOutcome;

class InstallerProcess {
 public:
  // Starts `executable`; outputs go to outputDir/out.txt and err.txt.
  // Null after ADD_FAILURE() when it cannot start.
  static std::unique_ptr<InstallerProcess> Launch(const std::string& executable,
                                                  const LaunchOptions& options,
                                                  const std::string& outputDir);
  // Kills (the whole group) and reaps a child still running.
  ~InstallerProcess() = default;
  InstallerProcess(const InstallerProcess&) = delete;
  InstallerProcess& operator=(const InstallerProcess&) = delete;

  pid_t pid() const { return child_->pid(); }
  // Waits for the end (a generous guard time, not a measurement); false on
  // time-out, when the child is killed.
  bool Wait(Outcome& outcome, int timeoutMs = 180000);

 private:
  explicit InstallerProcess(std::unique_ptr<InstallerChild> child) : child_(std::move(child)) {}
  std::unique_ptr<InstallerChild> child_;
};

// The connect() calls to 127.0.0.1:port that a strace connect log holds.
int ConnectCalls(const std::string& connectLog, int port);

}  // namespace zarvek::testing
