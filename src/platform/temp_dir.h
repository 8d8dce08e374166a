#pragma once

#include <string>

namespace zarvek::installer::platform {

// Name of the installer's own folder inside the user's temporary directory:
// the package, the download debug logs and extraction folders live there.
inline constexpr const char kInstallerTempFolderName[] = "ZarvekInstaller";

// The user's temporary directory, without a trailing slash: the runtime
// settings' tempDir when set, else $TMPDIR when it is an absolute path, else
// the private per-user folder zarvek-<uid> in RuntimeSettings::perUserTempRoot
// (default /tmp). Only text is composed here; nothing is created or checked.
std::string TemporaryDirectory();

// TemporaryDirectory() joined with "ZarvekInstaller".
std::string InstallerTempFolder();

// Creates the installer's folder (and missing parents) and makes sure it is
// safe to put files with predictable names in it: a real directory, not a
// symbolic link, owned by the effective user, mode 0700 (tightened when the
// user's own folder was looser). The per-user fallback base folder gets the
// same treatment. On failure returns false with an English text in error;
// error is untouched on success.
bool EnsureInstallerTempFolder(std::string& error);

// The same checks for any folder: created with mode 0700 when missing
// (parents with the default mode), then verified as above.
bool EnsurePrivateFolder(const std::string& path, std::string& error);

}  // namespace zarvek::installer::platform
