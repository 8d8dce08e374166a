/*
 * Takes file locks that last as long as the process, and picks the folder and file name for them.
 * LockForProcessLifetime records each path it has locked in a set guarded by heldMutex and leaves
 * the descriptor open on purpose.
 */
#include "platform/process_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/temp_dir.h"

namespace zarvek::installer::platform {
namespace {

// Paths whose lock this process holds; their descriptors stay open.
std::mutex heldMutex;
// Use only with heldMutex held.
std::set<std::string>& HeldPaths() {
  static std::set<std::string> held;
  return held;
}

// Uses lstat so that a symbolic link fails the folder test. Mode 0755 passes, 0775 does not.
bool IsPrivateFolderOfThisUser(const char* path) {
  struct stat status {};
  return path != nullptr && path[0] == '/' && ::lstat(path, &status) == 0 &&
         S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string ErrorText(const std::string& what, const std::string& path, int code) {
  return what + " " + path + ": " + std::strerror(code) + ".";
}

}  // namespace

ProcessLockResult LockForProcessLifetime(const std::string& path, std::string& error) {
  std::lock_guard lock(heldMutex);
  // flock belongs to the opened file, so a second open here would conflict with this process's own
  // lock and report kHeldByAnother. Paths are compared as text: use one spelling per file.
  if (HeldPaths().contains(path)) return ProcessLockResult::kAcquired;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = ErrorText("Cannot open the lock file", path, errno);
    return ProcessLockResult::kUnavailable;
  }
  int result = 0;
  while ((result = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (result != 0) {
    // Saved before close, which may change errno.
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return ProcessLockResult::kHeldByAnother;
    error = ErrorText("Cannot lock", path, code);
    return ProcessLockResult::kUnavailable;
  }
  // fd stays open until the process ends: closing it would drop the lock.
  HeldPaths().insert(path);
  return ProcessLockResult::kAcquired;
}

std::string UserLockFolder(std::string& error) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (IsPrivateFolderOfThisUser(runtime)) return runtime;
  const std::string folder = InstallerTempFolder();
  if (!EnsurePrivateFolder(folder, error)) return "";
  return folder;
}

std::string LockFileName(const std::string& identifier) {
  std::string name = identifier;
  // Works byte by byte, and different identifiers can share a name: "a/b" and "a_b" both give
  // "a_b.lock".
  for (char& c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    if (!plain) c = '_';
  }
  return name + ".lock";
}

}  // namespace zarvek::installer::platform
