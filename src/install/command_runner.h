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
// Blocks the calling thread with no time limit; the child inherits the
// environment and working directory and runs in a process group of its own,
// so that StopRunningCommands can end it with everything it started. The
// pipe is closed on every path. Any thread.
bool RunCommand(const std::vector<std::string>& args, int& exitCode, std::string& output);

// Ends every command RunCommand is running now, whole process groups, with
// SIGKILL, and makes every later RunCommand fail at once (exitCode -1): for
// a process that is cancelling on its way out. Each running RunCommand
// returns once nothing of its command is left. Any thread; returns at once.
void StopRunningCommands();

// SIGKILL to the process group of every command running now; nothing else.
// Async-signal-safe: for a process that ends at once from a signal handler.
void KillRunningCommandsNow();

// The command line RunCommand hands to the shell, without " 2>&1": arguments
// joined by one space, each plain or single-quoted.
std::string BuildCommandLine(const std::vector<std::string>& args);

// The exit code RunCommand reports for a wait status.
int DecodeWaitStatus(int status);

}  // namespace zarvek::installer
