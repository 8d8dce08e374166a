#pragma once

// Messages and argument helpers for the tool stand-ins. Every tool prints its
// errors as "<tool>: <message>" on standard error and exits non-zero; the
// installer appends that output to its own error texts.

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

}  // namespace zarvek::tools
