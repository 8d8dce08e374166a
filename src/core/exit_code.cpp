/*
 * Holds one unlocked value where the last write wins: a later code replaces an earlier one.
 */
#include "core/exit_code.h"

namespace zarvek::installer {
namespace {

InstallerExitCode g_exitCode = InstallerExitCode::None;

}  // namespace

void SetInstallerExitCode(InstallerExitCode code) { g_exitCode = code; }

void ClearInstallerExitCode() { g_exitCode = InstallerExitCode::None; }

InstallerExitCode GetInstallerExitCode() { return g_exitCode; }

}  // namespace zarvek::installer
