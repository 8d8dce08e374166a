#include "install/command_runner.h"

#include <cstdio>
#include <memory>
#include <new>

namespace zarvek::installer {
namespace {

// Letters, digits and these ten characters need no quoting in sh.
bool IsShellSafe(const std::string& arg) {
  if (arg.empty()) return false;
  for (unsigned char c : arg) {
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    bool mark = c == '@' || c == '%' || c == '+' || c == '=' || c == ':' || c == ',' ||
                c == '.' || c == '/' || c == '-' || c == '_';
    if (!alnum && !mark) return false;
  }
  return true;
}

void AppendQuoted(std::string& line, const std::string& arg) {
  if (IsShellSafe(arg)) {
    line += arg;
    return;
  }
  line += '\'';
  for (char c : arg) {
    if (c == '\'') {
      line += "'\\''";
    } else {
      line += c;
    }
  }
  line += '\'';
}

// Closes the pipe without waiting for a result: only for early exits, where
// the status no longer matters.
struct PipeCloser {
  void operator()(FILE* pipe) const { ::pclose(pipe); }
};
using Pipe = std::unique_ptr<FILE, PipeCloser>;

}  // namespace

std::string BuildCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    AppendQuoted(line, args[i]);
  }
  return line;
}

int DecodeWaitStatus(int status) {
  if ((status & 0x7f) != 0) return status;
  return (status >> 8) & 0xff;
}

bool RunCommand(const std::vector<std::string>& args, int& exitCode, std::string& output) {
  if (args.empty()) {
    exitCode = -1;
    return false;
  }
  try {
    std::string line = BuildCommandLine(args) + " 2>&1";
    output.clear();
    Pipe pipe(::popen(line.c_str(), "r"));
    if (!pipe) {
      exitCode = -1;
      return false;
    }
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output.append(buffer);
    int status = ::pclose(pipe.release());
    if (status == -1) {
      exitCode = -1;
      return false;
    }
    exitCode = DecodeWaitStatus(status);
    return exitCode == 0;
  } catch (const std::bad_alloc&) {
    // The pipe, if open, was closed while unwinding; output keeps what fit.
    exitCode = -1;
    return false;
  }
}

}  // namespace zarvek::installer
