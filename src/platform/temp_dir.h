#pragma once

#include <string>

namespace zarvek::installer::platform {

// Name of the installer's own folder inside the user's temporary directory:
// the package, the download debug logs and extraction folders live there.
inline constexpr const char kInstallerTempFolderName[] = "ZarvekInstaller";

// The user's temporary directory, without a trailing slash: the runtime
// settings' tempDir when set, else $TMPDIR when it is an absolute path, else
// the private per-user folder zarvek-<uid> in RuntimeSettings::perUserTempRoot
// (default /tmp).
//
// The per-user folder has a name anyone can predict, so another local user
// may have taken it first. When that name holds anything but a folder of the
// effective user (a folder of another user, a link, a file), a fresh private
// folder made by mkdtemp(3) beside it, zarvek-<uid>.XXXXXX, stands in for it.
// The choice is made once per process and per predictable path, by the first
// call of this function or of EnsureInstallerTempFolder(), and every later
// call of either gives the same folder; the name once handed out is never
// exchanged for another, so a path composed from it stays valid (if the name
// is taken between that first answer and the folder's creation, the
// installer's checks refuse it). Nothing is created here, except the private
// folder when the predictable one is taken. Thread-safe.
std::string TemporaryDirectory();

// TemporaryDirectory() joined with "ZarvekInstaller".
std::string InstallerTempFolder();

// Creates the installer's folder (and missing parents) and makes sure it is
// safe to put files with predictable names in it: a real directory, not a
// symbolic link, owned by the effective user, mode 0700 (tightened when the
// user's own folder was looser). The per-user base folder gets the same
// treatment; when the process has not chosen it yet and the predictable one
// fails those checks (other than its creation), the private stand-in above
// is made and checked instead. A folder once chosen is checked, never
// replaced; a folder the user named (tempDir, $TMPDIR) has no stand-in: a
// failing one is refused.
// On failure returns false with an English text in error; error is
// untouched on success. Thread-safe.
bool EnsureInstallerTempFolder(std::string& error);

// The same checks for any folder: created with mode 0700 when missing
// (parents with the default mode), then verified as above.
bool EnsurePrivateFolder(const std::string& path, std::string& error);

}  // namespace zarvek::installer::platform
