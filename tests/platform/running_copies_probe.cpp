// Asks the platform layer about running copies from a process of its own,
// so a test can ask as another user.
//
//   running_copies_probe list IDENTIFIER        prints the id of every copy
//   running_copies_probe terminate IDENTIFIER   asks every copy to quit and
//                                               prints the id of each one
//                                               the request reached
//
// One process id per line, in the order of the query. Exit status 2 on a
// usage error.
#include <cstdio>
#include <cstring>

#include "platform/running_application.h"

int main(int argc, char** argv) {
  using zarvek::installer::platform::RunningApplication;
  if (argc != 3) return 2;
  const bool terminate = std::strcmp(argv[1], "terminate") == 0;
  if (!terminate && std::strcmp(argv[1], "list") != 0) return 2;
  for (const RunningApplication& app :
       RunningApplication::runningApplicationsWithBundleIdentifier(argv[2])) {
    if (terminate && !app.terminate()) continue;
    std::printf("%d\n", static_cast<int>(app.processIdentifier()));
  }
  return 0;
}
