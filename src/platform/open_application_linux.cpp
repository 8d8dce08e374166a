// OpenApplicationAtPath: starts a bundle's executable as a detached session
// leader, reaped by a thread of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/bundle.h"
#include "platform/running_application.h"
#include "platform/subprocess.h"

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

}  // namespace

void OpenApplicationAtPath(const std::string& bundlePath,
                           std::function<void(bool ok, std::string error)> completion) {
  std::string error;
  std::optional<std::string> executable = ExecutableOfBundle(bundlePath, error);
  if (!executable) {
    completion(false, error);
    return;
  }
  // Own session; default signal dispositions and an empty signal mask, not
  // the calling thread's; working folder "/"; stdin, stdout and stderr on
  // /dev/null (an application opened by the installer must not die of
  // SIGPIPE once the installer's own output pipe is gone); every descriptor
  // above 2 closed; reaped by a thread of its own.
  SubprocessOptions options;
  options.argv = {*executable};
  options.output = ChildStream::kNull;
  options.errors = ChildStream::kNull;
  options.group = SubprocessOptions::Group::kOwnSession;
  options.workingFolder = "/";
  options.defaultSignals = true;
  options.closeOtherDescriptors = true;
  options.reapInBackground = true;
  Subprocess::StartError failure;
  if (!Subprocess::Start(options, failure)) {
    completion(false, failure.noReaper ? kWaiterError : SpawnError(*executable, failure.number));
    return;
  }
  completion(true, std::string());
}

pid_t CurrentProcessIdentifier() { return ::getpid(); }

}  // namespace zarvek::installer::platform
