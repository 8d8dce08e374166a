#pragma once

#include <string>

namespace zarvek::installer::platform {

// Locks held for the life of this process: an exclusive flock(2) on a file,
// taken without waiting. The kernel drops the lock when the process ends,
// however it ends (a SIGKILL included), so no stale lock outlives it; the
// file itself stays and is reused.

enum class ProcessLockResult {
  kAcquired,       // this process holds the lock until it ends
  kHeldByAnother,  // another process holds it
  kUnavailable,    // the file cannot be opened or locked; see error
};

// Takes the lock on the file at path (created with mode 0600 when missing; a
// symbolic link at path is not followed). The descriptor is opened
// O_CLOEXEC, so programs this process starts do not hold it (a forked child
// shares it only until it execs), and is never closed. Asking again for a
// path this process holds gives kAcquired. On
// kUnavailable error holds an English text; untouched otherwise. Any thread.
ProcessLockResult LockForProcessLifetime(const std::string& path, std::string& error);

// The folder for this user's process locks: $XDG_RUNTIME_DIR when it is an
// absolute path to a real folder (not a link) owned by the effective user
// that no one else may write to; else the installer's private temporary
// folder (InstallerTempFolder, made and checked by EnsurePrivateFolder).
// Empty with an English text in error when neither is usable.
std::string UserLockFolder(std::string& error);

// The lock file name for an identifier: every character other than a
// letter, a digit, '.', '-' or '_' replaced by '_', then ".lock".
std::string LockFileName(const std::string& identifier);

}  // namespace zarvek::installer::platform
