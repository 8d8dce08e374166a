#include "platform/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/runtime_settings.h"

namespace zarvek::installer::platform {
namespace {

struct BaseFolder {
  std::string path;
  bool perUserFallback = false;
};

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string JoinComponent(const std::string& base, const char* name) {
  return base == "/" ? base + name : base + "/" + name;
}

BaseFolder ChooseBaseFolder() {
  const RuntimeSettings settings = GetRuntimeSettings();
  if (!settings.tempDir.empty()) return {WithoutTrailingSlashes(settings.tempDir), false};
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] == '/') return {WithoutTrailingSlashes(tmpdir), false};
  const std::string root =
      settings.perUserTempRoot.empty() ? "/tmp" : WithoutTrailingSlashes(settings.perUserTempRoot);
  return {JoinComponent(root, ("zarvek-" + std::to_string(geteuid())).c_str()), true};
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string ErrnoText(int code) { return std::strerror(code); }

}  // namespace

std::string TemporaryDirectory() { return ChooseBaseFolder().path; }

std::string InstallerTempFolder() {
  return JoinComponent(TemporaryDirectory(), kInstallerTempFolderName);
}

bool EnsurePrivateFolder(const std::string& path, std::string& error) {
  const std::filesystem::path folder(path);
  std::error_code ignored;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ignored);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "Cannot create temporary folder " + path + ": " + ErrnoText(errno);
    return false;
  }
  // Opened without following a final symbolic link, then checked and
  // tightened through the descriptor, so the name cannot be swapped between
  // the check and the change.
  FdCloser fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int code = errno;
    struct stat link {};
    const bool isLink = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    if (code == ELOOP || (code == ENOTDIR && isLink)) {
      error = "Temporary folder is a symbolic link: " + path;
    } else if (code == ENOTDIR) {
      error = "Temporary folder is not a directory: " + path;
    } else {
      error = "Cannot open temporary folder " + path + ": " + ErrnoText(code);
    }
    return false;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    error = "Cannot inspect temporary folder " + path + ": " + ErrnoText(errno);
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    error = "Temporary folder belongs to another user: " + path;
    return false;
  }
  if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    error = "Cannot restrict temporary folder " + path + ": " + ErrnoText(errno);
    return false;
  }
  return true;
}

bool EnsureInstallerTempFolder(std::string& error) {
  const BaseFolder base = ChooseBaseFolder();
  if (base.perUserFallback && !EnsurePrivateFolder(base.path, error)) return false;
  return EnsurePrivateFolder(JoinComponent(base.path, kInstallerTempFolderName), error);
}

}  // namespace zarvek::installer::platform
