#pragma once

// Messages and argument helpers for the tool stand-ins. Every tool prints its
// errors as "<tool>: <message>" on standard error and exits non-zero; the
// installer appends that output to its own error texts.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zarvek::tools {

// Writes "<tool>: <message>\n" to standard error.
void PrintError(std::string_view tool, std::string_view message);

// strerror(err) as a std::string; thread-safe.
std::string ErrnoText(int err);

// "<what> <path>: <strerror(err)>", the usual shape of a file-system error.
std::string PathError(std::string_view what, std::string_view path, int err);

// The arguments after the program name.
std::vector<std::string> ArgumentsOf(int argc, char** argv);

// True when any argument is "--help" or "-h".
bool WantsHelp(const std::vector<std::string>& args);

// What a tool's main() needs to answer help and usage errors.
struct ToolCommandLine {
  std::string_view tool;
  std::string_view usage;
  int usageErrorStatus = 1;  // exit status when the arguments are refused
};

// Prints "<tool>: <error>" when error is not empty, then the usage, on
// standard error.
void PrintUsageError(const ToolCommandLine& cli, const std::string& error);

// The whole of a tool's main(): "-h"/"--help" anywhere prints the usage on
// standard output and exits 0; arguments that
//   bool parse(const std::vector<std::string>& args, Invocation&, std::string& error)
// refuses print the error (if any) and the usage on standard error and exit
// with cli.usageErrorStatus; otherwise the exit status is run(invocation).
template <typename Invocation, typename Parse, typename Run>
int ToolMain(int argc, char** argv, const ToolCommandLine& cli, Parse parse, Run run) {
  const std::vector<std::string> args = ArgumentsOf(argc, argv);
  if (WantsHelp(args)) {
    std::fwrite(cli.usage.data(), 1, cli.usage.size(), stdout);
    return 0;
  }
  Invocation call;
  std::string error;
  if (!parse(args, call, error)) {
    PrintUsageError(cli, error);
    return cli.usageErrorStatus;
  }
  return run(call);
}

}  // namespace zarvek::tools
