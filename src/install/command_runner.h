#pragma once

#include <string>
#include <vector>

namespace zarvek::installer {

// Runs args (args[0] is the tool's absolute path) as one /bin/sh command
// line with standard error joined to standard output, waits for it and
// returns true exactly when it ended normally with status 0.
//   exitCode: -1 when args is empty, the shell cannot be started or waiting
//             fails; the raw wait status when a signal ended the command;
//             else the exit status.
//   output:   everything the command printed (untouched when args is empty).
// Blocks the calling thread with no time limit; keeps no state; the child
// inherits the environment and working directory. The pipe is closed on
// every path.
bool RunCommand(const std::vector<std::string>& args, int& exitCode, std::string& output);

// The command line RunCommand hands to the shell, without " 2>&1": arguments
// joined by one space, each plain or single-quoted.
std::string BuildCommandLine(const std::vector<std::string>& args);

// The exit code RunCommand reports for a wait status.
int DecodeWaitStatus(int status);

}  // namespace zarvek::installer
