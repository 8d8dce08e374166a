#pragma once

#include <string>

#include "app/command_line.h"

namespace zarvek::installer {

// The whole unattended run (--silent): no window and no display, the same
// session answered by the command line's policy, progress on standard error
// and the outcome on standard output (one line, or one JSON object with
// --json). Returns the exit status (the stored exit code).
int RunUnattended(int& argc, char** argv, const CommandLineOptions& options);

// A command line that could not be used: the problem and "Try --help." on
// one line of standard error, and with json the outcome object (failed,
// exit code 4, the problem) on standard output. Returns the exit status, 4.
int ReportUsageError(const std::string& problem, bool json);

}  // namespace zarvek::installer
