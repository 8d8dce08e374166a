/*
 * Keeps a list of what a run puts in the installer's temporary folder, one name per line, so that
 * the next run can remove it after a kill. NoteRunEntry appends names,
 * RemoveEntriesOfUnfinishedRun works through them, and ForgetRunEntries deletes the list alone.
 */
#include "platform/run_leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "platform/temp_dir.h"
#include "platform/unique_fd.h"

namespace zarvek::installer::platform {
namespace {

namespace fs = std::filesystem;

constexpr char kListName[] = ".run-entries";

std::mutex gListMutex;

std::string ListPath() { return InstallerTempFolder() + "/" + kListName; }

// A slash could lead out of the folder, a newline would split one name into two lines, and the
// list must not name itself.
bool IsPlainEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name != kListName &&
         name.find('/') == std::string::npos && name.find('\n') == std::string::npos;
}

// Removes one listed entry: a file or link itself, or a real folder of this
// user with everything below it (links inside are removed, not followed).
void RemoveListedEntry(const std::string& folder, const std::string& name) {
  const std::string path = folder + "/" + name;
  struct stat info {};
  // lstat looks at a link itself, so a link to a folder is unlinked and its target stays.
  if (::lstat(path.c_str(), &info) != 0) return;
  if (!S_ISDIR(info.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  if (info.st_uid != ::geteuid()) return;
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

void NoteRunEntry(const std::string& path) {
  const fs::path entry(path);
  // Compares the paths as text. For the folder's own path with a trailing slash the parent
  // matches, but the empty name is refused below.
  if (entry.parent_path() != fs::path(InstallerTempFolder())) return;
  const std::string name = entry.filename().string();
  if (!IsPlainEntryName(name)) return;
  std::string folderError;
  if (!EnsureInstallerTempFolder(folderError)) return;  // nothing is written to an unsafe folder
  std::lock_guard lock(gListMutex);
  const UniqueFd list(
      ::open(ListPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!list) return;
  // Name and newline go out in one write, in append mode, to keep each entry on its own line.
  const std::string line = name + '\n';
  [[maybe_unused]] const ssize_t wrote = ::write(list.get(), line.data(), line.size());
}

void RemoveEntriesOfUnfinishedRun() {
  struct stat info {};
  // The stream below would follow a symbolic link, so anything but a regular file is turned away
  // first.
  if (::lstat(ListPath().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  std::string folderError;
  if (!EnsureInstallerTempFolder(folderError)) return;
  const std::string folder = InstallerTempFolder();
  std::ifstream list(ListPath());
  for (std::string name; std::getline(list, name);) {
    // Names are checked again because the file's content decides what gets deleted. The list goes
    // last, so a run killed during this loop leaves it for the next.
    if (IsPlainEntryName(name)) RemoveListedEntry(folder, name);
  }
  ::unlink(ListPath().c_str());
}

void ForgetRunEntries() {
  std::lock_guard lock(gListMutex);
  ::unlink(ListPath().c_str());
}

}  // namespace zarvek::installer::platform
