/*
 * Builds error texts as strings and writes them to standard error. PathError gets its reason from
 * ErrnoText, and PrintError puts the tool's name in front.
 */
#include "tool_cli.h"

#include <cstdio>
#include <cstring>

namespace zarvek::tools {

void PrintError(std::string_view tool, std::string_view message) {
  std::string line;
  // The 3 covers ": " and the newline; the line is built first so that it goes out in one write.
  line.reserve(tool.size() + message.size() + 3);
  line.append(tool).append(": ").append(message).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string ErrnoText(int err) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  // The copy is made before buffer goes out of scope, since text may point into it.
  return text;
}

std::string PathError(std::string_view what, std::string_view path, int err) {
  std::string text(what);
  text.append(" ").append(path).append(": ").append(ErrnoText(err));
  return text;
}

std::vector<std::string> ArgumentsOf(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

bool WantsHelp(const std::vector<std::string>& args) {
  for (const std::string& arg : args)
    if (arg == "--help" || arg == "-h") return true;
  return false;
}

void PrintUsageError(const ToolCommandLine& cli, const std::string& error) {
  if (!error.empty()) PrintError(cli.tool, error);
  std::fwrite(cli.usage.data(), 1, cli.usage.size(), stderr);
}

}  // namespace zarvek::tools
