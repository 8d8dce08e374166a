// The one owner of each kind of operating-system handle: a file descriptor,
// a stdio stream and a folder stream. The installer and the tool stand-ins
// both use these (the tools by the names tools/common/unique_fd.h gives them);
// header-only, so a tool needs no library for them.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

namespace zarvek::installer::platform {

// Owns one file descriptor (none: -1) and closes it when replaced or
// destroyed. Movable, not copyable. A close error is not reported: an owner
// that must know whether buffered data reached the disk closes explicitly
// (see atomic_file.h).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Closes the descriptor held, then holds fd.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
// Owns a stdio stream; fclose on destruction.
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
// Owns a folder stream; closedir on destruction.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace zarvek::installer::platform
