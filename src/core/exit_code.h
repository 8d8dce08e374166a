#pragma once

namespace zarvek::installer {

// How the run ended; the process entry returns it as the exit status.
enum class InstallerExitCode : int {
  None = 0,            // nothing recorded yet; also the state after a retry
  UserCancelled = 1,   // the user ended the installation
  AlreadyRunning = 2,  // another installer was running and was brought forward
  Completed = 3,       // installed (or an existing one chosen) and launched
  Failed = 4,          // configuration missing or invalid, or the session failed
};

// One process-wide store, 0 at start. Main thread only: it is not locked.
void SetInstallerExitCode(InstallerExitCode code);
void ClearInstallerExitCode();
InstallerExitCode GetInstallerExitCode();

}  // namespace zarvek::installer
