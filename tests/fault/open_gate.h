// Holds every open of a file on one file system until the test answers it
// (fanotify permission events): a deterministic point inside a running
// copy, without slowing or replacing the tool that copies.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zarvek::testing {

class OpenGate {
 public:
  // Watches the file system mounted at `dir` (a path the test process can
  // reach, e.g. through PrivateMounts::Inside). Null with the kernel's
  // reason when it refuses.
  static std::unique_ptr<OpenGate> Watch(const std::string& dir, std::string& reason);
  ~OpenGate();  // every open still held goes ahead
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;

  // Lets opens through until `stop(pid, path)` is true for one; that open is
  // let through only after stop has returned, so stop may kill the opener.
  // Gives up, false, when `running()` turns false or after timeoutMs. Never
  // open a file on the watched file system from the thread that calls this.
  bool RunUntil(const std::function<bool(pid_t pid, const std::string& path)>& stop,
                const std::function<bool()>& running, int timeoutMs);

 private:
  OpenGate() = default;
  int fd_ = -1;
};

// The command line of a process, one element per argument; empty when gone.
std::vector<std::string> CommandLineOf(pid_t pid);

}  // namespace zarvek::testing
