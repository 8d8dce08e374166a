/*
 * Resolves the given path, looks up the volumes attached together with it and removes them one by
 * one. Because `removed` grows after each success, it still tells what has gone if a later removal
 * fails. The path must exist, since it is resolved before the lookup.
 */
#include "detach.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "tool_cli.h"
#include "volumes_folder.h"

namespace zarvek::tools {

bool DetachVolume(const std::string& mountPoint, std::vector<std::string>& removed,
                  std::string& error) {
  std::string volumesFolder;
  char real[PATH_MAX];
  if (!realpath(mountPoint.c_str(), real)) {
    error = "detach failed - " + ErrnoText(errno);
    return false;
  }
  std::vector<std::string> set;
  if (!OpenVolumesFolder(volumesFolder, error) ||
      !FindAttachedSet(volumesFolder, real, set, error)) {
    error = "detach failed - " + error;
    return false;
  }
  for (const std::string& path : set) {
    if (!RemoveMount(volumesFolder, path, error)) {
      error = "detach failed - " + error;
      return false;
    }
    removed.push_back(path);
  }
  return true;
}

}  // namespace zarvek::tools
