/*
 * Manages the folders that stand for mounted volumes, with one small record file for each that
 * ties it to the attach that made it. OpenVolumesFolder yields the resolved folder path that the
 * other functions take as their first argument. An attach claims a folder and then records it; a
 * detach looks up every folder with the same attach id and removes each with its record. This
 * state lives only on disk, so separate runs of the tool share it. A record also holds the
 * folder's device and inode, so another folder under the same name does not match.
 */
#include "volumes_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "path_checks.h"
#include "tool_cli.h"
#include "tree_walk.h"
#include "unique_fd.h"

namespace zarvek::tools {
namespace {

constexpr const char* kRecords = ".attached";

// An empty variable counts as unset. The user id in the last fallback keeps the users of a shared
// /tmp apart.
std::string DefaultVolumesFolder() {
  if (const char* configured = std::getenv("ZARVEK_VOLUMES_DIR"); configured && *configured)
    return configured;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return JoinPath(runtime, "zarvek-volumes");
  return "/tmp/zarvek-volumes-" + std::to_string(geteuid());
}

// A folder that others could change would let them redirect a mount.
bool CheckPrivateFolder(const std::string& path, std::string& error) {
  // A folder that already exists is fine at this point; new or old, it goes through the same
  // checks below.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    error = PathError("cannot create", path, errno);
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    error = PathError("cannot read", path, errno);
    return false;
  }
  // lstat does not follow a link, so a link in place of the folder fails the first test. The mask
  // 022 is write access for group and others: mode 0755 passes, while 0775 leaves 020 and is
  // refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    error = "unsafe volumes folder (not a private folder of this user): " + path;
    return false;
  }
  return true;
}

// Turns the name stored in an image into a single visible path component: "a/b" becomes "a_b",
// ".disk" becomes "_disk", and an empty name, "." or ".." becomes "Untitled".
std::string SafeVolumeName(const std::string& name) {
  std::string safe;
  for (char c : name) {
    const bool special = c == '/' || static_cast<unsigned char>(c) < 0x20;
    safe.push_back(special ? '_' : c);
  }
  if (safe.empty() || safe == "." || safe == "..") return "Untitled";
  // Hidden names belong to the folder's own records and staging folders.
  if (safe.front() == '.') safe.front() = '_';
  return safe;
}

// The record has the same name as the mount folder, which lets FindAttachedSet get from a record
// back to its folder.
std::string RecordPath(const std::string& volumesFolder, const std::string& mountPoint) {
  return JoinPath(JoinPath(volumesFolder, kRecords),
                  mountPoint.substr(mountPoint.find_last_of('/') + 1));
}

struct MountRecord {
  std::string attachId;
  dev_t device = 0;
  ino_t inode = 0;
};

bool ReadRecord(const std::string& path, MountRecord& record) {
  std::ifstream in(path);
  unsigned long long device = 0, inode = 0;
  // The fields are separated by blanks, as RecordMount writes them, so an attach id must not
  // contain any. A missing or cut-off record fails here.
  if (!(in >> record.attachId >> device >> inode)) return false;
  record.device = static_cast<dev_t>(device);
  record.inode = static_cast<ino_t>(inode);
  return true;
}

// True when `mountPoint` is a direct child folder of the volumes folder and
// its record matches the folder itself.
bool IsRecordedMount(const std::string& volumesFolder, const std::string& mountPoint,
                     MountRecord& record) {
  struct stat st;
  if (lstat(mountPoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // This compares text, so mountPoint must be given in the resolved form and without a slash at
  // its end: "/v/Disk" is a child of "/v", but "/v/Disk/" is not recognised.
  if (mountPoint.substr(0, mountPoint.find_last_of('/')) != volumesFolder) return false;
  return ReadRecord(RecordPath(volumesFolder, mountPoint), record) &&
         record.device == st.st_dev && record.inode == st.st_ino;
}

}  // namespace

bool OpenVolumesFolder(std::string& folder, std::string& error) {
  const std::string path = DefaultVolumesFolder();
  const size_t slash = path.find_last_of('/');
  // A path such as "/volumes" has only the root above it, and a bare name has no parent part, so
  // neither needs folders made.
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash), error))
    return false;
  // The check comes before realpath, because a link as the last component would be gone from the
  // resolved path. Links higher up are allowed and resolved here.
  if (!CheckPrivateFolder(path, error)) return false;
  char real[PATH_MAX];
  if (!realpath(path.c_str(), real)) {
    error = PathError("cannot resolve", path, errno);
    return false;
  }
  folder = real;
  return CheckPrivateFolder(JoinPath(folder, kRecords), error);
}

bool ClaimMountFolder(const std::string& volumesFolder, const std::string& volumeName,
                      std::string& mountPoint, std::string& error) {
  const std::string base = SafeVolumeName(volumeName);
  // mkdir both tests and takes the name in one step, so two attaches at the same time cannot get
  // the same folder. A second volume "Disk" becomes "Disk 1", and the last try is "Disk 999".
  for (int n = 0; n < 1000; ++n) {
    const std::string candidate =
        JoinPath(volumesFolder, n == 0 ? base : base + " " + std::to_string(n));
    if (mkdir(candidate.c_str(), 0755) == 0) {
      mountPoint = candidate;
      return true;
    }
    if (errno != EEXIST) {
      error = PathError("cannot create mount point", candidate, errno);
      return false;
    }
  }
  error = "no free mount point for volume " + base;
  return false;
}

bool RecordMount(const std::string& volumesFolder, const std::string& mountPoint,
                 const std::string& attachId, std::string& error) {
  // The folder has to exist by now and must not be replaced afterwards, or its inode would no
  // longer match the record.
  struct stat st;
  if (lstat(mountPoint.c_str(), &st) != 0) {
    error = PathError("cannot read", mountPoint, errno);
    return false;
  }
  const std::string path = RecordPath(volumesFolder, mountPoint);
  std::ofstream out(path, std::ios::trunc);
  out << attachId << ' ' << static_cast<unsigned long long>(st.st_dev) << ' '
      << static_cast<unsigned long long>(st.st_ino) << '\n';
  // Closing flushes the data, so the test after it also catches a write that fails only then, as
  // on a full disk.
  out.close();
  if (!out) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

bool FindAttachedSet(const std::string& volumesFolder, const std::string& mountPoint,
                     std::vector<std::string>& mountPoints, std::string& error) {
  MountRecord wanted;
  // The folder asked for must itself have a matching record; otherwise nothing is listed and so
  // nothing gets removed.
  if (!IsRecordedMount(volumesFolder, mountPoint, wanted)) {
    error = "\"" + mountPoint + "\" is not a volume attached by hdiutil";
    return false;
  }
  mountPoints.clear();
  UniqueDir dir(opendir(JoinPath(volumesFolder, kRecords).c_str()));
  while (dir) {
    dirent* entry = readdir(dir.get());
    if (!entry) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string candidate = JoinPath(volumesFolder, name);
    MountRecord record;
    // A record whose folder is gone or was replaced fails the first test and is passed over, as
    // are the volumes of other attaches.
    if (IsRecordedMount(volumesFolder, candidate, record) && record.attachId == wanted.attachId)
      mountPoints.push_back(candidate);
  }
  // When the records folder cannot be listed, the one folder already confirmed above is still
  // returned.
  if (mountPoints.empty()) mountPoints.push_back(mountPoint);
  return true;
}

bool RemoveMount(const std::string& volumesFolder, const std::string& mountPoint,
                 std::string& error) {
  // The record goes last: if removing the tree fails partway, the folder is still known as a mount
  // and the detach can be repeated.
  if (!RemoveTree(mountPoint, error)) return false;
  // A record that is already gone is no error, since the aim is reached.
  if (unlink(RecordPath(volumesFolder, mountPoint).c_str()) != 0 && errno != ENOENT) {
    error = PathError("cannot remove record of", mountPoint, errno);
    return false;
  }
  return true;
}

}  // namespace zarvek::tools
