#include "install/bundle_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace zarvek::installer {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool Fail(std::string& error) {
  error = std::strerror(errno);
  return false;
}

// The file system does not know the flag: plain renames must do.
bool FlagUnsupported() { return errno == EINVAL || errno == ENOSYS; }

int SystemRename(const std::string& from, const std::string& to, unsigned int flags) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
}

}  // namespace

bool SwapIntoPlace(const std::string& fresh, const std::string& target,
                   const std::string& displaced, std::string& error) {
  return SwapIntoPlace(fresh, target, displaced, error, SystemRename);
}

bool SwapIntoPlace(const std::string& fresh, const std::string& target,
                   const std::string& displaced, std::string& error, const RenameCall& rename) {
  if (!Exists(target)) {
    if (rename(fresh, target, RENAME_NOREPLACE) == 0) return true;
    if (!FlagUnsupported()) return Fail(error);
    return rename(fresh, target, 0) == 0 || Fail(error);
  }
  if (rename(fresh, target, RENAME_EXCHANGE) == 0) return true;
  if (!FlagUnsupported()) return Fail(error);
  // No exchange on this file system: two renames, undone on failure.
  if (rename(target, displaced, 0) != 0) return Fail(error);
  if (rename(fresh, target, 0) != 0) {
    Fail(error);
    rename(displaced, target, 0);
    return false;
  }
  return true;
}

}  // namespace zarvek::installer
