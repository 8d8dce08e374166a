/*
 * Writes a temporary file and renames it over the path, so a reader opening the path finds the old
 * content or the complete new one.
 */
#include "platform/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zarvek::installer::platform {
namespace {

bool WriteAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    ssize_t done = ::write(fd, data, length);
    // An interrupted write is retried; a short one advances data and continues.
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    length -= static_cast<std::size_t>(done);
  }
  return true;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const char* data, std::size_t length,
                         mode_t mode, std::string& reason) {
  // Sharing the target's folder keeps the rename within one file system.
  std::string temp = path + ".zarvek-tmp.XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  // mkstemp creates the file owner-only; fchmod applies mode regardless of the umask.
  bool written = WriteAll(fd, data, length) && ::fchmod(fd, mode) == 0;
  int savedErrno = errno;
  written = ::close(fd) == 0 && written;
  if (written && std::rename(temp.c_str(), path.c_str()) == 0) return true;
  reason = std::strerror(written ? errno : savedErrno);
  ::unlink(temp.c_str());
  return false;
}

}  // namespace zarvek::installer::platform
