#include "staging_merge.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "path_checks.h"
#include "tool_cli.h"
#include "tree_walk.h"

namespace zarvek::tools {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

bool Names(const std::string& path, std::vector<std::string>& names,
           std::string& error) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
  if (!dir) {
    error = PathError("cannot open directory", path, errno);
    return false;
  }
  while (dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  return true;
}

bool MoveEntry(const std::string& from, const std::string& to, std::string& error) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  error = PathError("cannot move into place", to, errno);
  return false;
}

bool MergeFolder(const std::string& from, const std::string& to,
                 const struct stat& fromStat, std::string& error);

// Moves every entry of the staged folder `from` into the folder `to`.
bool MergeChildren(const std::string& from, const std::string& to,
                   std::string& error) {
  std::vector<std::string> names;
  if (!Names(from, names, error)) return false;
  for (const std::string& name : names) {
    const std::string src = JoinPath(from, name);
    const std::string dst = JoinPath(to, name);
    struct stat srcStat, dstStat;
    if (lstat(src.c_str(), &srcStat) != 0) {
      error = PathError("cannot read", src, errno);
      return false;
    }
    const bool exists = lstat(dst.c_str(), &dstStat) == 0;
    if (!exists && errno != ENOENT) {
      error = PathError("cannot read", dst, errno);
      return false;
    }
    if (exists && S_ISDIR(srcStat.st_mode) && S_ISDIR(dstStat.st_mode)) {
      if (!MergeFolder(src, dst, srcStat, error)) return false;
      continue;
    }
    if (exists && !RemoveTree(dst, error)) return false;
    if (!MoveEntry(src, dst, error)) return false;
  }
  return true;
}

// Merges the staged folder `from` into the existing folder `to`, which then
// takes the staged folder's mode and times.
bool MergeFolder(const std::string& from, const std::string& to,
                 const struct stat& fromStat, std::string& error) {
  // Moving entries out needs write access to the staged folder.
  chmod(from.c_str(), fromStat.st_mode | S_IRWXU);
  if (!MergeChildren(from, to, error)) return false;
  if (rmdir(from.c_str()) != 0) {
    error = PathError("cannot remove", from, errno);
    return false;
  }
  chmod(to.c_str(), fromStat.st_mode & 07777);
  const struct timespec times[2] = {fromStat.st_atim, fromStat.st_mtim};
  utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return true;
}

}  // namespace

bool MergeStagingInto(const std::string& staging, const std::string& dest,
                      std::string& error) {
  struct stat st;
  if (stat(dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "destination is not a folder: " + dest;
    return false;
  }
  if (!MergeChildren(staging, dest, error)) return false;
  if (rmdir(staging.c_str()) != 0) {
    error = PathError("cannot remove", staging, errno);
    return false;
  }
  return true;
}

}  // namespace zarvek::tools
