// Runs a helper program for a test with a time limit, so that a program that
// hangs fails its test instead of holding the whole suite.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace zarvek::testing {

struct BoundedRun {
  bool started = false;   // the program could be started (false: not found)
  bool finished = false;  // it ended by itself within the limit
  int exitCode = -1;      // its exit status; -1 when it did not exit normally
  std::string output;     // everything it wrote to standard output
  std::string errors;     // everything it wrote to standard error
};

// Runs argv[0] (a path, or a name looked up in PATH) with the other elements
// as its arguments, no shell in between, standard input from /dev/null, in a
// process group of its own. When it has not ended within limit, the group is
// killed (SIGKILL) and reaped; finished is then false. Output is collected
// until the program has ended and its pipes are closed, or the limit; then
// processes it left behind in its group are killed too. Blocks the calling
// thread.
BoundedRun RunBounded(const std::vector<std::string>& argv,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace zarvek::testing
