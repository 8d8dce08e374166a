#include "volume_builder.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace zarvek::testing {

bool BuildHybridVolume(const std::string& sourceFolder, const std::string& volumeName,
                       const std::string& volumePath, std::string& error) {
  std::vector<std::string> args{"/usr/bin/xorriso", "-as", "mkisofs", "-quiet", "-hfsplus",
                                "-R", "-V", volumeName, "-o", volumePath, sourceFolder};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // xorriso prints a banner on standard error even when quiet.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = "cannot start xorriso";
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {}
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "xorriso failed for " + sourceFolder;
    return false;
  }
  return true;
}

}  // namespace zarvek::testing
