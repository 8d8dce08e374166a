// OpenApplicationAtPath: starts a bundle's executable as a detached session
// leader and reaps it from a waiter thread.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/bundle.h"
#include "platform/running_application.h"

extern char** environ;

namespace zarvek::installer::platform {
namespace {

namespace fs = std::filesystem;

// The texts of every failure, written once.
std::string NoBundleError(const std::string& path) {
  return "No application bundle at " + path + ".";
}
std::string NoExecutableEntryError(const std::string& path) {
  return "The application bundle at " + path + " names no executable (CFBundleExecutable).";
}
std::string MissingExecutableError(const std::string& path) {
  return "The application's executable is missing: " + path + ".";
}
const char kOutsideBundleError[] = "The application's executable is not inside its bundle.";
std::string NotExecutableError(const std::string& path) {
  return "The application's executable cannot be run: " + path + ".";
}
std::string SpawnError(const std::string& path, int error) {
  return "Failed to start " + path + ": " + std::strerror(error) + ".";
}
const char kWaiterError[] = "Failed to start the application: no thread to watch it.";

// True when the CFBundleExecutable entry names a path below Contents/MacOS
// as written: relative, without a ".." component.
bool EntryStaysBelowMacOS(const std::string& entry) {
  const fs::path path(entry);
  if (path.is_absolute()) return false;
  for (const fs::path& part : path) {
    if (part == "..") return false;
  }
  return true;
}

// True when the executable, every symbolic link resolved, lies inside the
// bundle folder, resolved too. False when either cannot be resolved.
bool ResolvesInsideBundle(const std::string& executable, const std::string& bundlePath) {
  std::error_code ec;
  const fs::path file = fs::canonical(executable, ec);
  if (ec) return false;
  const fs::path bundle = fs::canonical(bundlePath, ec);
  if (ec) return false;
  const fs::path relative = file.lexically_relative(bundle);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// The bundle's executable, or nullopt with the reason in error.
std::optional<std::string> ExecutableOfBundle(const std::string& bundlePath, std::string& error) {
  std::optional<Bundle> bundle = Bundle::bundleWithPath(bundlePath);
  if (!bundle) {
    error = NoBundleError(bundlePath);
    return std::nullopt;
  }
  std::optional<std::string> name = bundle->infoString("CFBundleExecutable");
  if (!name || name->empty()) {
    error = NoExecutableEntryError(bundle->bundlePath());
    return std::nullopt;
  }
  if (!EntryStaysBelowMacOS(*name)) {
    error = kOutsideBundleError;
    return std::nullopt;
  }
  std::string executable = bundle->executablePath();
  struct stat info {};
  if (::stat(executable.c_str(), &info) != 0) {
    error = MissingExecutableError(executable);
    return std::nullopt;
  }
  if (!ResolvesInsideBundle(executable, bundle->bundlePath())) {
    error = kOutsideBundleError;
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0 ||
      ::access(executable.c_str(), X_OK) != 0) {
    error = NotExecutableError(executable);
    return std::nullopt;
  }
  return executable;
}

// posix_spawn's attributes and file actions, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attributes_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Own session; default signal dispositions and an empty signal mask, not
  // the calling thread's; working folder "/"; stdin, stdout and stderr on
  // /dev/null (an application opened by the installer must not die of
  // SIGPIPE once the installer's own output pipe is gone); every descriptor
  // above 2 closed.
  int Prepare() {
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    int result = ::posix_spawnattr_setflags(
        &attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (result == 0) result = ::posix_spawnattr_setsigdefault(&attributes_, &all);
    if (result == 0) result = ::posix_spawnattr_setsigmask(&attributes_, &none);
    if (result == 0)
      result =
          ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    for (int output : {STDOUT_FILENO, STDERR_FILENO}) {
      if (result == 0)
        result =
            ::posix_spawn_file_actions_addopen(&actions_, output, "/dev/null", O_WRONLY, 0);
    }
    if (result == 0) result = ::posix_spawn_file_actions_addchdir_np(&actions_, "/");
    if (result == 0)
      result = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    return result;
  }

  // The new process's id, or the error number.
  int Spawn(const std::string& executable, pid_t& pid) {
    char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
    return ::posix_spawn(&pid, executable.c_str(), &actions_, &attributes_, argv, environ);
  }

 private:
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

// Waits for the process it is handed (none: a value <= 0) and reaps it.
// Started before the spawn, so a process is never started without a reaper.
bool StartReaper(std::future<pid_t> child) {
  try {
    std::thread([child = std::move(child)]() mutable {
      pid_t pid = 0;
      try {
        pid = child.get();
      } catch (const std::future_error&) {
        return;  // the opener gave up before starting anything
      }
      if (pid <= 0) return;
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

void OpenApplicationAtPath(const std::string& bundlePath,
                           std::function<void(bool ok, std::string error)> completion) {
  std::string error;
  std::optional<std::string> executable = ExecutableOfBundle(bundlePath, error);
  if (!executable) {
    completion(false, error);
    return;
  }
  std::promise<pid_t> child;
  if (!StartReaper(child.get_future())) {
    completion(false, kWaiterError);
    return;
  }
  SpawnSetup setup;
  pid_t pid = 0;
  int result = setup.Prepare();
  if (result == 0) result = setup.Spawn(*executable, pid);
  child.set_value(result == 0 ? pid : 0);
  if (result != 0) {
    completion(false, SpawnError(*executable, result));
    return;
  }
  completion(true, std::string());
}

pid_t CurrentProcessIdentifier() { return ::getpid(); }

}  // namespace zarvek::installer::platform
