/*
 * Runs a program with posix_spawn and hands its output to the parent through a pipe. ChildProcess
 * owns the process id and the read end from Start until Finish, which the destructor also calls.
 * RunAndCapture is the simple use: start, read to the end, then collect the status.
 */
#include "child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tool_cli.h"

extern char** environ;

namespace zarvek::tools {
namespace {

// The parent's environment with the locale forced to UTF-8.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    // An inherited LC_ALL is dropped rather than followed by a second one, since lookups commonly
    // take the first match.
    if (std::strncmp(*e, "LC_ALL=", 7) == 0) continue;
    env.emplace_back(*e);
  }
  env.emplace_back("LC_ALL=C.UTF-8");
  return env;
}

// The pointers refer into `texts`, which must stay alive and unchanged until the spawn. The
// closing null marks the end of the list for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

ChildProcess::~ChildProcess() { Finish(); }

// Call this only while no child is held, because pid_ and fd_ are overwritten.
bool ChildProcess::Start(const std::vector<std::string>& argv, bool mergeStderr,
                         std::string& error) {
  int pipeFds[2];
  // Close-on-exec keeps the pipe's original descriptors out of the child; the copies made by dup2
  // do not inherit the flag.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    error = "cannot create a pipe: " + ErrnoText(errno);
    return false;
  }
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), pipeFds[1], STDOUT_FILENO);
  if (mergeStderr)
    posix_spawn_file_actions_adddup2(actions.get(), pipeFds[1], STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = argv;
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> argp = Pointers(args), envp = Pointers(env);
  const int rc = posix_spawn(&pid_, argv.at(0).c_str(), actions.get(), nullptr,
                             argp.data(), envp.data());
  // The parent must drop its write end, or reading would never reach end of file.
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    pid_ = -1;
    // posix_spawn returns its error code instead of setting errno.
    error = "cannot run " + argv[0] + ": " + ErrnoText(rc);
    return false;
  }
  fd_ = pipeFds[0];
  return true;
}

int ChildProcess::Finish() {
  // Closing the pipe first keeps a child that is still writing from blocking forever while it is
  // waited for.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  // A second call, such as the destructor's after an explicit Finish, ends here.
  if (pid_ < 0) return -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
  pid_ = -1;
  // Signal 9, for example, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

bool RunAndCapture(const std::vector<std::string>& argv, std::string& output,
                   int& status, std::string& error) {
  ChildProcess child;
  if (!child.Start(argv, true, error)) return false;
  output.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = read(child.fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  // Only after the last read, since Finish closes the pipe. A non-zero status still counts as a
  // successful run.
  status = child.Finish();
  return true;
}

}  // namespace zarvek::tools
