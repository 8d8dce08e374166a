#include "staging_merge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "folder_names.h"
#include "path_checks.h"
#include "remove_tree_at.h"
#include "tool_cli.h"
#include "unique_fd.h"

namespace zarvek::tools {
namespace {

constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool Names(int fd, const std::string& shown, std::vector<std::string>& names,
           std::string& error) {
  int err = 0;
  if (FolderNamesAt(fd, names, err)) return true;
  error = PathError("cannot open directory", shown, err);
  return false;
}

bool MergeFolder(int fromParent, int toParent, const std::string& name,
                 const struct stat& fromStat, const std::string& shown, std::string& error);

// Moves every entry of the staged folder `fromFd` into the folder `toFd`;
// `shown` is the path of `toFd` for messages.
bool MergeChildren(int fromFd, int toFd, const std::string& shown, std::string& error) {
  std::vector<std::string> names;
  if (!Names(fromFd, shown, names, error)) return false;
  for (const std::string& name : names) {
    const std::string dst = JoinPath(shown, name);
    struct stat srcStat, dstStat;
    if (fstatat(fromFd, name.c_str(), &srcStat, AT_SYMLINK_NOFOLLOW) != 0) {
      error = PathError("cannot read staged", dst, errno);
      return false;
    }
    const bool exists = fstatat(toFd, name.c_str(), &dstStat, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) {
      error = PathError("cannot read", dst, errno);
      return false;
    }
    if (exists && S_ISDIR(srcStat.st_mode) && S_ISDIR(dstStat.st_mode)) {
      if (!MergeFolder(fromFd, toFd, name, srcStat, dst, error)) return false;
      continue;
    }
    if (exists && !RemoveTreeAt(toFd, name, dst, error)) return false;
    if (renameat(fromFd, name.c_str(), toFd, name.c_str()) != 0) {
      error = PathError("cannot move into place", dst, errno);
      return false;
    }
  }
  return true;
}

// Merges the staged folder `name` of `fromParent` into the existing folder
// of the same name in `toParent`, which then takes the staged folder's mode
// and times.
bool MergeFolder(int fromParent, int toParent, const std::string& name,
                 const struct stat& fromStat, const std::string& shown, std::string& error) {
  UniqueFd from(openat(fromParent, name.c_str(), kOpenFlags));
  UniqueFd to(openat(toParent, name.c_str(), kOpenFlags));
  if (!from.valid() || !to.valid()) {
    error = PathError("cannot open", shown, errno);
    return false;
  }
  // Moving entries out needs write access to the staged folder.
  fchmod(from.get(), fromStat.st_mode | S_IRWXU);
  if (!MergeChildren(from.get(), to.get(), shown, error)) return false;
  from.Reset();
  if (unlinkat(fromParent, name.c_str(), AT_REMOVEDIR) != 0) {
    error = PathError("cannot remove the staged copy of", shown, errno);
    return false;
  }
  fchmod(to.get(), fromStat.st_mode & 07777);
  const struct timespec times[2] = {fromStat.st_atim, fromStat.st_mtim};
  futimens(to.get(), times);
  return true;
}

}  // namespace

bool MergeStagingInto(int stagingFd, int destFd, const std::string& destPath,
                      std::string& error) {
  return MergeChildren(stagingFd, destFd, destPath, error);
}

}  // namespace zarvek::tools
