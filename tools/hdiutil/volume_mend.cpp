/*
 * Works in place on a volume that 7-Zip has already extracted, correcting its links, attributes
 * and leftover entries. Hard links get their content from the node folder at the volume root, and
 * the housekeeping step deletes that folder, so it has to run after the hard links are restored.
 * Names taken from the image's listing or catalog are checked before they are joined to a folder.
 * A stream or hard link that does not fit what is on disk is passed over, while a failed change to
 * a link or a failed removal ends its step with an error.
 */
#include "volume_mend.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>

#include "path_checks.h"
#include "tool_cli.h"
#include "tree_walk.h"
#include "unique_fd.h"
#include "xattrs.h"

namespace zarvek::tools {
namespace {

constexpr const char* kNodeFolder = "[HFS+ Private Data]";
constexpr const char* kResourceStream = "rsrc";

bool ReadLink(const std::string& path, std::string& target) {
  char buffer[4096];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  // readlink cuts a long target without saying so, so a completely filled buffer counts as a
  // failure.
  if (n < 0 || static_cast<size_t>(n) == sizeof buffer) return false;
  target.assign(buffer, static_cast<size_t>(n));
  return true;
}

bool ReadWholeFile(const std::string& path, std::string& data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

bool RestoreAbsoluteLinks(const std::string& volumeRoot, const std::string& outputFolder,
                          std::string& error) {
  // The slash keeps "/out" from matching a target such as "/outer/x".
  const std::string prefix = outputFolder + "/";
  return WalkTree(volumeRoot, [&](const std::string& path, const std::string&,
                                  const struct stat& st, WalkPhase phase,
                                  std::string& walkError) {
    std::string target;
    if (phase != WalkPhase::kEnter || !S_ISLNK(st.st_mode) || !ReadLink(path, target) ||
        target.compare(0, prefix.size(), prefix) != 0)
      return WalkAction::kContinue;
    // Cutting by the folder's length without the slash keeps the leading one: with output folder
    // "/v/s", "/v/s/usr/bin" becomes "/usr/bin".
    const std::string original = target.substr(outputFolder.size());
    // symlink does not replace an existing entry, so the old link has to go first.
    if (unlink(path.c_str()) != 0 || symlink(original.c_str(), path.c_str()) != 0) {
      walkError = PathError("cannot restore link", path, errno);
      return WalkAction::kStop;
    }
    return WalkAction::kContinue;
  }, error);
}

void ApplySideStreams(const std::string& outputFolder,
                      const std::vector<ListedEntry>& entries) {
  for (const ListedEntry& entry : entries) {
    if (!entry.altStream || !IsPlainRelativePath(entry.path)) continue;
    // Without a slash, npos + 1 wraps to 0 and the whole path is the name. The colon is sought
    // only in the last component, so "a:b/c:rsrc" is stream "rsrc" of file "a:b/c".
    const size_t nameStart = entry.path.find_last_of('/') + 1;
    const size_t colon = entry.path.find(':', nameStart);
    if (colon == std::string::npos) continue;
    const std::string sideFile = JoinPath(outputFolder, entry.path);
    const std::string file = JoinPath(outputFolder, entry.path.substr(0, colon));
    const std::string stream = entry.path.substr(colon + 1);
    const std::string name =
        ImportedXattrName(stream == kResourceStream ? "com.apple.ResourceFork" : stream);
    struct stat st;
    std::string value, ignored;
    // An empty name means that the attribute may not be carried over. lstat is used so that a link
    // is seen as a link and its target is left alone.
    if (!name.empty() && lstat(file.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) &&
        ReadWholeFile(sideFile, value))
      SetXattr(file, name, value, ignored);  // failure: the stream is dropped
    // The side file goes whether or not its stream was stored, since a mounted volume would not
    // show it.
    unlink(sideFile.c_str());
  }
}

bool HasHardLinkNodes(const std::string& volumeRoot) {
  // A volume without the node folder gives a null dir, and the answer is false.
  UniqueDir dir(opendir(JoinPath(volumeRoot, kNodeFolder).c_str()));
  while (dir) {
    dirent* entry = readdir(dir.get());
    if (!entry) break;
    if (std::string(entry->d_name).rfind("iNode", 0) == 0) return true;
  }
  return false;
}

bool RestoreHardLinks(const std::string& volumeRoot, const std::vector<HfsHardLink>& links,
                      std::string& error) {
  for (const HfsHardLink& link : links) {
    if (!IsPlainRelativePath(link.path)) continue;  // a crafted catalog name
    const std::string path = JoinPath(volumeRoot, link.path);
    const std::string node =
        JoinPath(JoinPath(volumeRoot, kNodeFolder), "iNode" + std::to_string(link.node));
    struct stat st, nodeStat;
    // Only an empty regular file is replaced, and only by a regular node file, so a file that
    // already has content stays as it is.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0 ||
        lstat(node.c_str(), &nodeStat) != 0 || !S_ISREG(nodeStat.st_mode))
      continue;
    // Both names then share one inode, so the content outlives the removal of the node folder. The
    // :: is needed because the loop variable hides the function.
    if (unlink(path.c_str()) != 0 || ::link(node.c_str(), path.c_str()) != 0) {
      error = PathError("cannot restore hard link", path, errno);
      return false;
    }
  }
  return true;
}

bool RemoveHousekeeping(const std::string& volumeRoot, std::string& error) {
  UniqueDir dir(opendir(volumeRoot.c_str()));
  // Names are gathered first and removed after the loop, so the folder does not change while it is
  // being read.
  std::vector<std::string> doomed;
  while (dir) {
    dirent* entry = readdir(dir.get());
    if (!entry) break;
    const std::string name = entry->d_name;
    // The last name is matched by its start, because HFS+ ends that folder's name with a carriage
    // return.
    if (name == ".journal" || name == ".journal_info_block" || name == ".fseventsd" ||
        name == kNodeFolder || name.rfind(".HFS+ Private Directory Data", 0) == 0)
      doomed.push_back(JoinPath(volumeRoot, name));
  }
  for (const std::string& path : doomed)
    if (!RemoveTree(path, error)) return false;
  return true;
}

}  // namespace zarvek::tools
