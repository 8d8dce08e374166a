/*
 * Turns a disk image into ordinary folders: 7-Zip lists the image, its contents are extracted into
 * a staging folder, repaired there and then renamed to the mount point. AttachImage validates the
 * file and picks the route by the listed types: a file system 7-Zip already opened goes straight
 * to AttachVolume, while a bare "Dmg" goes through AttachPartitions, which extracts the partitions
 * and calls AttachVolume for each usable one. AttachContext is shared by the whole attach and
 * records the claimed mount points, so that AttachImage can undo them all after any later failure.
 * AttachPlist then renders the resulting volumes.
 */
#include "attach.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>

#include "expansion_limits.h"
#include "hfs_catalog.h"
#include "path_checks.h"
#include "seven_zip.h"
#include "tool_cli.h"
#include "tree_walk.h"
#include "volume_mend.h"
#include "volumes_folder.h"

namespace zarvek::tools {
namespace {

// State of one AttachImage call. `volumes` points at the caller's vector and is not owned;
// `imageBytes` stays the outer image's size even while a partition extracted from it is being
// attached.
struct AttachContext {
  std::string volumesFolder;
  std::string attachId;
  std::vector<AttachedVolume>* volumes;
  std::vector<std::string> claimed;  // removed again if the attach fails
  uint64_t imageBytes = 0;           // the size of the image attached
};

bool IsHfs(const std::string& type) { return type == "HFS" || type == "HFSX"; }

bool IsFileSystem(const std::string& type) {
  return IsHfs(type) || type == "Iso" || type == "Udf" || type == "APFS" || type == "FAT" ||
         type == "NTFS" || type == "Ext";
}

// Overwrites the whole struct and leaves the mount point empty, so the caller must set that
// afterwards. Types without a case of their own, such as NTFS, serve as both hint and kind.
void DescribeKind(const std::string& type, AttachedVolume& volume) {
  if (IsHfs(type)) volume = {"", "Apple_HFS", "hfs"};
  else if (type == "APFS") volume = {"", "Apple_APFS", "apfs"};
  else if (type == "Iso") volume = {"", "ISO9660", "cd9660"};
  else if (type == "Udf") volume = {"", "UDF", "udf"};
  else if (type == "FAT") volume = {"", "DOS_FAT", "msdos"};
  else volume = {"", type, type};
}

std::string BaseNameWithoutExtension(const std::string& path) {
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  std::string name = path.substr(path.find_last_of('/') + 1);
  const size_t dot = name.find_last_of('.');
  // Only the last extension goes, and a leading dot is not taken for one: "App.v1.dmg" gives
  // "App.v1" and ".dmg" stays as it is.
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

// Staging lies inside the volumes folder so that the later rename to a mount point stays within
// one directory tree instead of needing a copy.
bool MakeStaging(const std::string& volumesFolder, ScopedTree& staging, std::string& error) {
  std::string pattern = JoinPath(volumesFolder, ".staging-XXXXXX");
  if (!mkdtemp(pattern.data())) {
    error = PathError("cannot create staging folder in", volumesFolder, errno);
    return false;
  }
  staging.Reset(pattern);
  return true;
}

// The hard links of the HFS+ volume in `image`, read from its catalog.
bool ReadHardLinks(const std::string& image, const ImageListing& listing,
                   std::vector<HfsHardLink>& links, std::string& error) {
  // Without a Dmg wrapper the file is the raw volume and can be read directly. Otherwise 7-Zip has
  // to unpack the inner item, which is streamed through a pipe rather than written to disk.
  if (listing.types.front() != "Dmg") {
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = PathError("cannot open", image, errno);
      return false;
    }
    const bool ok = ReadHfsHardLinks(fd, links, error);
    close(fd);
    return ok;
  }
  // The "--" ends the options, so an image or item name that starts with a dash is not read as a
  // switch.
  std::optional<installer::platform::Subprocess> child =
      StartSevenZip({"x", "-tdmg", "-so", "--", image, listing.innerItem}, false, error);
  if (!child) return false;
  // Only the front of the volume is needed; the child is ended and reaped
  // when it goes.
  return ReadHfsHardLinks(child->outputFd(), links, error);
}

// The extracted volume's root folder and name.
bool LocateVolume(const std::string& staging, const std::string& image,
                  const ImageListing& listing, std::string& root, std::string& name) {
  // Needs a non-empty type list, whose last element is the innermost format. Other file systems
  // are extracted without a folder of their own, so staging itself is the root.
  if (!IsHfs(listing.types.back())) {
    root = staging;
    name = listing.volumeName.empty() ? BaseNameWithoutExtension(image) : listing.volumeName;
    return true;
  }
  // 7-Zip puts an HFS+ volume's contents under a folder named after it.
  if (listing.entries.empty()) {
    root = staging;
    name = BaseNameWithoutExtension(image);
    return true;
  }
  // The first path component names the volume: "App/Contents/Info.plist" gives "App". It comes
  // from the image, so it is checked before it becomes part of a path.
  const std::string& first = listing.entries.front().path;
  name = first.substr(0, first.find('/'));
  if (!IsPlainRelativePath(name)) return false;
  root = JoinPath(staging, name);
  struct stat st;
  // lstat does not follow a link, so a symbolic link in the folder's place is rejected. The caller
  // supplies the error text.
  return lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Repairs the extracted tree while it is still in staging, so a failure here happens before a
// mount point is claimed.
bool MendVolume(const std::string& image, const ImageListing& listing,
                const std::string& staging, const std::string& root, std::string& error) {
  if (!RestoreAbsoluteLinks(root, staging, error)) return false;
  ApplySideStreams(staging, listing.entries);
  if (!IsHfs(listing.types.back())) return true;
  // Reading the catalog means going through the image again, so it is done only when the tree has
  // hard link nodes to resolve.
  if (HasHardLinkNodes(root)) {
    std::vector<HfsHardLink> links;
    if (!ReadHardLinks(image, listing, links, error)) {
      error = "cannot resolve the volume's hard links: " + error;
      return false;
    }
    if (!RestoreHardLinks(root, links, error)) return false;
  }
  return RemoveHousekeeping(root, error);
}

// Extracts the one file system 7-Zip found in `image` and mounts it.
bool AttachVolume(const std::string& image, const ImageListing& listing,
                  AttachContext& context, std::string& error) {
  ScopedTree staging;
  // The declared size is checked before a single byte is extracted. For a partition it is measured
  // against the outer image, not against the already expanded partition file.
  if (!CheckExpansion(DeclaredBytes(listing), context.imageBytes, context.volumesFolder, error) ||
      !MakeStaging(context.volumesFolder, staging, error) ||
      !ExtractImage(image, staging.path(), "", error))
    return false;
  std::string root, name, mountPoint;
  if (!LocateVolume(staging.path(), image, listing, root, name)) {
    error = "7-Zip did not extract the volume folder";
    return false;
  }
  if (!MendVolume(image, listing, staging.path(), root, error)) return false;
  if (!ClaimMountFolder(context.volumesFolder, name, mountPoint, error)) return false;
  // Noted before the rename, so that a failure there or in RecordMount still gets the mount point
  // removed by AttachImage.
  context.claimed.push_back(mountPoint);
  if (std::rename(root.c_str(), mountPoint.c_str()) != 0) {
    error = PathError("cannot mount at", mountPoint, errno);
    return false;
  }
  // Here the rename moved the staging folder itself, so the scoped owner must let go of its old
  // path. mkdtemp created that folder with mode 0700, hence the chmod.
  if (root == staging.path()) {
    staging.Release();
    chmod(mountPoint.c_str(), 0755);
  }
  if (!RecordMount(context.volumesFolder, mountPoint, context.attachId, error)) return false;
  AttachedVolume volume;
  DescribeKind(listing.types.back(), volume);
  volume.mountPoint = mountPoint;
  context.volumes->push_back(volume);
  return true;
}

// Matches case-sensitive substrings: "0.MBR" is skipped, while "4.hfs" goes on to be listed.
bool IsPartitionBookkeeping(const std::string& name) {
  for (const char* word : {"free", "MBR", "partition_map", "GPT", "DDM", "Driver", "Patches"})
    if (name.find(word) != std::string::npos) return true;
  return false;
}

// An image whose partitions 7-Zip did not open by itself: extract them and
// mount every one that holds a file system.
bool AttachPartitions(const std::string& image, const ImageListing& listing,
                      AttachContext& context, std::string& error) {
  ScopedTree partitions;
  if (!CheckExpansion(DeclaredBytes(listing), context.imageBytes, context.volumesFolder, error) ||
      !MakeStaging(context.volumesFolder, partitions, error) ||
      !ExtractImage(image, partitions.path(), "dmg", error))
    return false;
  for (const ListedEntry& entry : listing.entries) {
    if (entry.folder || IsPartitionBookkeeping(entry.path) || !IsPlainRelativePath(entry.path))
      continue;
    const std::string blob = JoinPath(partitions.path(), entry.path);
    ImageListing inner;
    std::string ignored;
    // A partition that cannot be listed or holds no file system is passed over without an error.
    // One that is recognized but then fails to attach ends the whole attach.
    if (!ListImage(blob, inner, ignored) || inner.types.empty() ||
        !IsFileSystem(inner.types.back()))
      continue;
    // Filled in here because LocateVolume would otherwise fall back on the partition file's name,
    // such as "4" for "4.fat".
    if (inner.volumeName.empty()) inner.volumeName = BaseNameWithoutExtension(image);
    if (!AttachVolume(blob, inner, context, error)) return false;
  }
  if (context.volumes->empty()) {
    error = "no mountable file systems";
    return false;
  }
  return true;
}

// One id is shared by all volumes of an attach. The process id separates attaches running side by
// side, and the clock separates successive ones in the same process.
std::string NewAttachId() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::to_string(getpid()) + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace

bool AttachImage(const std::string& image, std::vector<AttachedVolume>& volumes,
                 std::string& error) {
  volumes.clear();
  struct stat st;
  if (stat(image.c_str(), &st) != 0) {
    error = "attach failed - " + ErrnoText(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "attach failed - not a disk image file";
    return false;
  }
  char real[PATH_MAX];
  // Symbolic links are resolved first, so an unnamed volume is called after the real file and not
  // after a link to it.
  if (!realpath(image.c_str(), real)) {
    error = "attach failed - " + ErrnoText(errno);
    return false;
  }
  AttachContext context{"", NewAttachId(), &volumes, {}, static_cast<uint64_t>(st.st_size)};
  ImageListing listing;
  bool ok = OpenVolumesFolder(context.volumesFolder, error) && ListImage(real, listing, error);
  // Accepts a bare "Dmg", a bare file system, or a wrapper whose innermost type is a file system.
  // "Dmg" followed by "HFS" passes; "Dmg" followed by "GPT" does not.
  if (ok && (listing.types.empty() ||
             (listing.types.front() != "Dmg" && !IsFileSystem(listing.types.front())) ||
             (listing.types.size() > 1 && !IsFileSystem(listing.types.back())))) {
    error = "image not recognized";
    ok = false;
  }
  if (ok) {
    ok = listing.types.size() == 1 && listing.types.front() == "Dmg"
             ? AttachPartitions(real, listing, context, error)
             : AttachVolume(real, listing, context, error);
  }
  if (!ok) {
    // Errors from the removal go to a separate string, so the caller sees why the attach failed.
    std::string ignored;
    for (const std::string& mountPoint : context.claimed)
      RemoveMount(context.volumesFolder, mountPoint, ignored);
    volumes.clear();
    error = "attach failed - " + error;
  }
  return ok;
}

std::string AttachPlist(const std::vector<AttachedVolume>& volumes) {
  // Only the root needs freeing: each node added to a dictionary or array belongs to that
  // container from then on.
  std::unique_ptr<void, void (*)(plist_t)> root(plist_new_dict(), plist_free);
  plist_t entities = plist_new_array();
  for (const AttachedVolume& volume : volumes) {
    plist_t entity = plist_new_dict();
    plist_dict_set_item(entity, "content-hint", plist_new_string(volume.contentHint.c_str()));
    plist_dict_set_item(entity, "mount-point", plist_new_string(volume.mountPoint.c_str()));
    plist_dict_set_item(entity, "potentially-mountable", plist_new_bool(1));
    plist_dict_set_item(entity, "volume-kind", plist_new_string(volume.volumeKind.c_str()));
    plist_array_append_item(entities, entity);
  }
  plist_dict_set_item(root.get(), "system-entities", entities);
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  // Stays empty if the library produced no buffer. The text is copied before the buffer is freed.
  std::string text = xml ? std::string(xml, length) : std::string();
  plist_to_xml_free(xml);
  return text;
}

}  // namespace zarvek::tools
