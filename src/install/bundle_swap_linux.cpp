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

}  // namespace

bool SwapIntoPlace(const std::string& fresh, const std::string& target,
                   const std::string& displaced, std::string& error) {
  if (!Exists(target)) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return true;
    if (errno != EINVAL && errno != ENOSYS) return Fail(error);
    return ::rename(fresh.c_str(), target.c_str()) == 0 || Fail(error);
  }
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS) return Fail(error);
  // No exchange on this file system: two renames, undone on failure.
  if (::rename(target.c_str(), displaced.c_str()) != 0) return Fail(error);
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    Fail(error);
    ::rename(displaced.c_str(), target.c_str());
    return false;
  }
  return true;
}

}  // namespace zarvek::installer
