#pragma once

#include "app/command_line.h"

namespace zarvek::installer {

// The whole unattended run (--silent): no window and no display, the same
// session answered by the command line's policy, progress on standard error
// and the outcome on standard output (one line, or one JSON object with
// --json). Returns the exit status (the stored exit code).
int RunUnattended(int& argc, char** argv, const CommandLineOptions& options);

}  // namespace zarvek::installer
