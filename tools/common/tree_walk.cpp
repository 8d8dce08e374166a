/*
 * Visits, removes and creates trees by path, using recursion for the first two. Each folder is
 * listed completely and closed before its entries are handled, so deleting them does not disturb
 * the listing. Walking and removing use lstat and so treat a link as itself, while MakeFolders
 * uses stat and accepts a link to a folder. ScopedTree relies on RemoveTree for its cleanup.
 */
#include "tree_walk.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "path_checks.h"
#include "tool_cli.h"
#include "unique_fd.h"

namespace zarvek::tools {
namespace {

bool ListDirectory(const std::string& path, std::vector<std::string>& names,
                   std::string& error) {
  UniqueDir dir(opendir(path.c_str()));
  if (!dir) {
    error = PathError("cannot open directory", path, errno);
    return false;
  }
  errno = 0;
  while (dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  if (errno != 0) {
    error = PathError("cannot read directory", path, errno);
    return false;
  }
  // readdir gives names in no fixed order; sorting makes the order of visits repeatable.
  std::sort(names.begin(), names.end());
  return true;
}

bool WalkEntry(const std::string& path, const std::string& relative,
               const WalkVisitor& visit, std::string& error) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    error = PathError("cannot read", path, errno);
    return false;
  }
  WalkAction action = visit(path, relative, st, WalkPhase::kEnter, error);
  if (action == WalkAction::kStop) return false;
  // A folder whose children are skipped gets no kLeave visit either. The type comes from the lstat
  // made before the visitor ran.
  if (!S_ISDIR(st.st_mode) || action == WalkAction::kSkipChildren) return true;
  std::vector<std::string> names;
  if (!ListDirectory(path, names, error)) return false;
  for (const std::string& name : names) {
    if (!WalkEntry(JoinPath(path, name), JoinPath(relative, name), visit, error))
      return false;
  }
  return visit(path, relative, st, WalkPhase::kLeave, error) != WalkAction::kStop;
}

}  // namespace

bool WalkTree(const std::string& root, const WalkVisitor& visit,
              std::string& error) {
  return WalkEntry(root, "", visit, error);
}

bool RemoveTree(const std::string& path, std::string& error) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? true : (error = PathError("cannot read", path, errno), false);
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    error = PathError("cannot remove", path, errno);
    return false;
  }
  // Deleting entries needs write and search permission on their folder, and listing needs read:
  // mode 0555 becomes 0755.
  if ((st.st_mode & S_IRWXU) != S_IRWXU) chmod(path.c_str(), st.st_mode | S_IRWXU);
  std::vector<std::string> names;
  if (!ListDirectory(path, names, error)) return false;
  for (const std::string& name : names)
    if (!RemoveTree(JoinPath(path, name), error)) return false;
  if (rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
  error = PathError("cannot remove", path, errno);
  return false;
}

bool MakeFolders(const std::string& path, std::string& error) {
  // Searching from 1 skips a leading slash, which would give an empty first name. "/a/b" creates
  // "/a" at position 2, then the whole path at npos.
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string partial = path.substr(0, pos);
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      error = PathError("cannot create folder", partial, errno);
      return false;
    }
    // This must come before the loop's pos + 1, because npos + 1 wraps to 0.
    if (pos == std::string::npos) break;
  }
  // EEXIST is also what mkdir reports when a plain file has the name, so the end result is checked
  // here.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "not a folder: " + path;
    return false;
  }
  return true;
}

ScopedTree::~ScopedTree() { Reset({}); }

void ScopedTree::Reset(std::string path) {
  std::string ignored;
  // The old tree goes before the new path is stored. A failure is dropped, as the destructor has
  // no way to report it.
  if (!path_.empty()) RemoveTree(path_, ignored);
  path_ = std::move(path);
}

}  // namespace zarvek::tools
