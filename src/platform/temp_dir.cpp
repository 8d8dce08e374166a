#include "platform/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/runtime_settings.h"
#include "platform/unique_fd.h"

namespace zarvek::installer::platform {
namespace {

struct BaseFolder {
  std::string path;
  bool perUserFallback = false;
  std::string root;  // the folder holding the per-user fallback
};

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string JoinComponent(const std::string& base, const char* name) {
  return base == "/" ? base + name : base + "/" + name;
}

std::string PerUserFolderName() { return "zarvek-" + std::to_string(::geteuid()); }

// Text only: the folder the settings and the environment name, or the
// predictable per-user one.
BaseFolder ChooseBaseFolder() {
  const RuntimeSettings settings = GetRuntimeSettings();
  if (!settings.tempDir.empty()) return {WithoutTrailingSlashes(settings.tempDir), false, {}};
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] == '/') return {WithoutTrailingSlashes(tmpdir), false, {}};
  const std::string root =
      settings.perUserTempRoot.empty() ? "/tmp" : WithoutTrailingSlashes(settings.perUserTempRoot);
  return {JoinComponent(root, PerUserFolderName().c_str()), true, root};
}

std::string ErrnoText(int code) { return std::strerror(code); }

// Makes path (mode 0700) and its missing parents; an entry already there,
// whatever it is, counts as made. False only when the name cannot be made.
bool CreateFolder(const std::string& path, std::string& error) {
  const std::filesystem::path folder(path);
  std::error_code ignored;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ignored);
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  error = "Cannot create temporary folder " + path + ": " + ErrnoText(errno);
  return false;
}

std::string OpenFailureText(const std::string& path, int code) {
  struct stat link {};
  const bool isLink = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  if (code == ELOOP || (code == ENOTDIR && isLink))
    return "Temporary folder is a symbolic link: " + path;
  if (code == ENOTDIR) return "Temporary folder is not a directory: " + path;
  return "Cannot open temporary folder " + path + ": " + ErrnoText(code);
}

// The entry at path is a real folder of the effective user, left with mode
// 0700. Opened without following a final symbolic link, then checked and
// tightened through the descriptor, so the name cannot be swapped between
// the check and the change.
bool VerifyOwnFolder(const std::string& path, std::string& error) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    error = OpenFailureText(path, errno);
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

// The per-user folder the process uses for each predictable path, once
// chosen: the predictable folder itself or its private stand-in. Guarded by
// gChoiceMutex, which is held through every choice so that one process
// makes at most one stand-in per predictable path.
std::mutex gChoiceMutex;
std::map<std::string, std::string>& Choices() {
  static std::map<std::string, std::string> choices;
  return choices;
}

// A fresh folder <root>/zarvek-<uid>.XXXXXX, mode 0700; empty when none
// could be made.
std::string MakeStandIn(const BaseFolder& base) {
  std::string pattern = JoinComponent(base.root, (PerUserFolderName() + ".XXXXXX").c_str());
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// Something other than a folder of the effective user holds the name: a
// folder of another user, a link, a file. A name that is missing, or that
// cannot be looked up, is not known to be taken.
bool TakenByAnother(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid();
}

// Caller holds gChoiceMutex. Chooses by looking only: a stand-in when the
// predictable name is taken, else the predictable folder, made and checked
// later by EnsureInstallerTempFolder (which refuses it if it was taken
// meanwhile).
std::string ChooseByLooking(const BaseFolder& base) {
  if (TakenByAnother(base.path)) {
    std::string standIn = MakeStandIn(base);
    if (!standIn.empty()) return standIn;
  }
  return base.path;
}

std::string PerUserFolder(const BaseFolder& base) {
  std::lock_guard lock(gChoiceMutex);
  auto [it, added] = Choices().try_emplace(base.path);
  if (added) it->second = ChooseByLooking(base);
  return it->second;
}

// Caller holds gChoiceMutex. The predictable folder when it is, or can be
// made, the user's own; else a stand-in. A name that cannot be made at all
// (read-only or closed root) gets no stand-in and chooses nothing.
bool ChooseByMaking(const BaseFolder& base, std::string& chosen, std::string& error) {
  if (!CreateFolder(base.path, error)) return false;
  std::string refusal;
  if (VerifyOwnFolder(base.path, refusal)) {
    chosen = base.path;
    return true;
  }
  chosen = MakeStandIn(base);
  if (!chosen.empty()) return true;
  error = refusal;
  return false;
}

bool EnsurePerUserFolder(const BaseFolder& base, std::string& folder, std::string& error) {
  std::lock_guard lock(gChoiceMutex);
  auto found = Choices().find(base.path);
  if (found != Choices().end()) {
    folder = found->second;
    return EnsurePrivateFolder(folder, error);
  }
  if (!ChooseByMaking(base, folder, error)) return false;
  Choices().emplace(base.path, folder);
  return EnsurePrivateFolder(folder, error);
}

}  // namespace

std::string TemporaryDirectory() {
  const BaseFolder base = ChooseBaseFolder();
  return base.perUserFallback ? PerUserFolder(base) : base.path;
}

std::string InstallerTempFolder() {
  return JoinComponent(TemporaryDirectory(), kInstallerTempFolderName);
}

bool EnsurePrivateFolder(const std::string& path, std::string& error) {
  return CreateFolder(path, error) && VerifyOwnFolder(path, error);
}

bool EnsureInstallerTempFolder(std::string& error) {
  const BaseFolder base = ChooseBaseFolder();
  std::string folder = base.path;
  if (base.perUserFallback && !EnsurePerUserFolder(base, folder, error)) return false;
  return EnsurePrivateFolder(JoinComponent(folder, kInstallerTempFolderName), error);
}

}  // namespace zarvek::installer::platform
