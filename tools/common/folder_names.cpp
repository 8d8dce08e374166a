/*
 * Lists an open folder through a duplicate descriptor, because fdopendir takes over the one it is
 * given.
 */
#include "folder_names.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "unique_fd.h"

namespace zarvek::tools {

bool FolderNamesAt(int fd, std::vector<std::string>& names, int& err) {
  const int copy = dup(fd);
  UniqueDir dir(copy >= 0 ? fdopendir(copy) : nullptr);
  if (!dir) {
    err = errno;
    if (copy >= 0) close(copy);
    return false;
  }
  rewinddir(dir.get());  // the duplicate shares the folder's read position
  errno = 0;
  while (dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    // readdir returns null both at the end and on failure; clearing errno before each call tells
    // them apart.
    errno = 0;
  }
  if (errno != 0) return err = errno, false;
  return true;
}

}  // namespace zarvek::tools
