#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zarvek::tools {

// One child program whose standard output is read through a pipe. The child
// gets /dev/null as standard input (it can never wait for a password) and a
// UTF-8 locale (file names stay UTF-8). Not copyable; the destructor closes
// the pipe and reaps the child.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (an absolute path). Standard error goes to the same pipe
  // when `mergeStderr`, else to /dev/null.
  bool Start(const std::vector<std::string>& argv, bool mergeStderr,
             std::string& error);

  // The read end of the output pipe.
  int fd() const { return fd_; }

  // Closes the pipe and waits. Returns the exit status, or 128 + signal.
  int Finish();

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// Runs argv to its end and collects standard output and standard error.
bool RunAndCapture(const std::vector<std::string>& argv, std::string& output,
                   int& status, std::string& error);

}  // namespace zarvek::tools
