#include "install/bundle_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/hex_encode.h"
#include "platform/temp_dir.h"

namespace zarvek::installer {
namespace {

namespace fs = std::filesystem;

constexpr char kRecordFolderName[] = "bundle-swaps";
constexpr std::size_t kTokenBytes = 16;
constexpr std::size_t kLongestRecord = 64 * 1024;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool Fail(std::string& error) {
  error = std::strerror(errno);
  return false;
}

// The file system does not know the flag: plain renames must do.
bool FlagUnsupported() { return errno == EINVAL || errno == ENOSYS; }

int SystemRename(const std::string& from, const std::string& to, unsigned int flags) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
}

std::string HiddenSibling(const std::string& target, const char* kind) {
  const fs::path path(target);
  return (path.parent_path() / ("." + path.filename().string() + kind)).string();
}

bool RandomToken(std::string& token, std::string& error) {
  unsigned char bytes[kTokenBytes];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(error);
    got += static_cast<std::size_t>(n);
  }
  token = HexEncode(bytes, sizeof bytes);
  return true;
}

bool IsToken(const std::string& name) {
  return name.size() == 2 * kTokenBytes &&
         name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A real folder, not a link, of the effective user.
bool IsOwnFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// The target a record names: an absolute path on the record's first line.
bool ReadRecordedTarget(int fd, std::string& target) {
  char buffer[4096];
  std::string text;
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > kLongestRecord) return false;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t end = text.find('\n');
  if (end == std::string::npos || end + 1 != text.size() || text[0] != '/') return false;
  target = text.substr(0, end);
  return true;
}

// Moves a displaced old bundle back to a missing target; false when it
// could not (it then stays where it is).
bool PutBack(const std::string& displaced, const std::string& target) {
  if (SystemRename(displaced, target, RENAME_NOREPLACE) == 0) return true;
  return FlagUnsupported() && !Exists(target) && SystemRename(displaced, target, 0) == 0;
}

// The entries of a run that is gone, each only when it is this user's real
// folder. False when an old bundle could be neither put back nor dropped
// (target missing and the rename refused): the record is then kept.
bool SettleEntries(const std::string& target, const SwapNames& names) {
  if (IsOwnFolder(names.displaced)) {
    if (!Exists(target) && !PutBack(names.displaced, target) && !Exists(target)) return false;
    RemoveTree(names.displaced);
  }
  if (IsOwnFolder(names.fresh)) RemoveTree(names.fresh);
  return true;
}

// A record of this user, still linked, whose lock nobody holds: its run is
// gone. The lock is taken before the record is read, so a run that is still
// going (or a settler of the same record) is never raced.
bool IsAbandonedRecord(int fd) {
  struct stat st {};
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 &&
         S_ISREG(st.st_mode) && st.st_nlink > 0 && st.st_uid == ::geteuid();
}

void SettleRecord(const std::string& folder, const std::string& token) {
  const std::string path = folder + "/" + token;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  std::string target;
  // A record that cannot be read names nothing: it goes alone.
  if (IsAbandonedRecord(fd) && (!ReadRecordedTarget(fd, target) ||
                                SettleEntries(target, SwapNamesFor(target, token)))) {
    ::unlink(path.c_str());
  }
  ::close(fd);  // releases the lock
}

std::vector<std::string> RecordTokens(const std::string& folder) {
  std::vector<std::string> tokens;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (IsToken(name)) tokens.push_back(std::move(name));
  }
  return tokens;
}

// The record folder, made private when missing; empty when it is unusable.
std::string UsableRecordFolder() {
  std::string error;
  if (!platform::EnsureInstallerTempFolder(error)) return {};
  const std::string folder = SwapRecordFolder();
  return platform::EnsurePrivateFolder(folder, error) ? folder : std::string();
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool SwapIntoPlace(const std::string& fresh, const std::string& target,
                   const std::string& displaced, std::string& error) {
  return SwapIntoPlace(fresh, target, displaced, error, SystemRename);
}

bool SwapIntoPlace(const std::string& fresh, const std::string& target,
                   const std::string& displaced, std::string& error, const RenameCall& rename) {
  if (!Exists(target)) {
    if (rename(fresh, target, RENAME_NOREPLACE) == 0) return true;
    if (FlagUnsupported()) return rename(fresh, target, 0) == 0 || Fail(error);
    // EEXIST: another run put its copy there meanwhile; exchange with it.
    if (errno != EEXIST) return Fail(error);
  }
  if (rename(fresh, target, RENAME_EXCHANGE) == 0) return true;
  if (!FlagUnsupported()) return Fail(error);
  // No exchange on this file system: two renames, undone on failure.
  if (rename(target, displaced, 0) != 0) return Fail(error);
  if (rename(fresh, target, 0) != 0) {
    Fail(error);
    rename(displaced, target, 0);
    return false;
  }
  return true;
}

std::string StagingPrefix(const std::string& target) {
  return HiddenSibling(target, ".zarvek-new-");
}

std::string DisplacedPrefix(const std::string& target) {
  return HiddenSibling(target, ".zarvek-old-");
}

SwapNames SwapNamesFor(const std::string& target, const std::string& token) {
  return {token, StagingPrefix(target) + token, DisplacedPrefix(target) + token};
}

bool NewSwapNames(const std::string& target, SwapNames& names, std::string& error) {
  // An entry already under a drawn name is not this run's: draw again.
  for (;;) {
    std::string token;
    if (!RandomToken(token, error)) return false;
    names = SwapNamesFor(target, token);
    if (!Exists(names.fresh) && !Exists(names.displaced)) return true;
  }
}

std::string SwapRecordFolder() {
  return platform::InstallerTempFolder() + "/" + kRecordFolderName;
}

SwapRecord::SwapRecord(const std::string& target, const SwapNames& names) {
  // Absolute, so that a later run started elsewhere finds the entries.
  std::error_code ec;
  const std::string recorded = target.empty() ? target : fs::absolute(target, ec).string();
  const std::string folder = UsableRecordFolder();
  if (folder.empty() || ec || recorded.empty() || recorded.find('\n') != std::string::npos)
    return;
  // Written under a name settlers skip, locked, then renamed into place: a
  // settler never sees the record unlocked or half written. Not O_CLOEXEC:
  // see the class comment.
  const std::string draft = folder + "/." + names.token;
  const int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::string path = folder + "/" + names.token;
  if (::flock(fd, LOCK_EX) != 0 || !WriteAll(fd, recorded + "\n") ||
      ::rename(draft.c_str(), path.c_str()) != 0) {
    ::unlink(draft.c_str());
    ::close(fd);
    return;
  }
  fd_ = fd;
  path_ = path;
}

SwapRecord::~SwapRecord() {
  if (fd_ < 0) return;
  if (!keep_) ::unlink(path_.c_str());
  ::close(fd_);
}

void SettleUnfinishedSwaps() {
  const std::string folder = UsableRecordFolder();
  if (folder.empty()) return;
  for (const std::string& token : RecordTokens(folder)) SettleRecord(folder, token);
}

}  // namespace zarvek::installer
