/*
 * Copies a tree by visiting each source entry and recreating it under the destination. CopyTree
 * settles the real source and the target path, then WalkTree calls TreeCopier::Visit for each
 * entry. Visit creates files, links and FIFOs and completes them at once through Finish, while a
 * folder is completed only when the walk leaves it. The copier lives for one walk, because it
 * remembers where files with several names were first copied.
 */
#include "tree_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <utility>
#include <vector>

#include "path_checks.h"
#include "tool_cli.h"
#include "tree_walk.h"
#include "unique_fd.h"
#include "xattrs.h"

namespace zarvek::tools {
namespace {

class TreeCopier {
 public:
  TreeCopier(std::string dest, CopyOptions options)
      : dest_(std::move(dest)), options_(options), asRoot_(geteuid() == 0) {}

  WalkAction Visit(const std::string& path, const std::string& relative,
                   const struct stat& st, WalkPhase phase, std::string& error) {
    // The root of the walk has an empty relative path and maps to the destination itself.
    const std::string target = relative.empty() ? dest_ : JoinPath(dest_, relative);
    if (phase == WalkPhase::kLeave) return Finish(path, target, st, error);
    bool ok = false;
    if (S_ISDIR(st.st_mode)) ok = MakeFolder(target, error);
    else if (S_ISLNK(st.st_mode)) ok = CopyLink(path, target, error);
    else if (S_ISREG(st.st_mode)) ok = CopyFileOrLink(path, target, st, error);
    else if (S_ISFIFO(st.st_mode)) ok = ClearPlace(target, error) && MakeFifo(target, st, error);
    else error = "cannot copy special file " + path;
    if (!ok) return WalkAction::kStop;
    // Folders get their mode and times after their contents.
    if (S_ISDIR(st.st_mode)) return WalkAction::kContinue;
    return Finish(path, target, st, error);
  }

 private:
  // Makes room for a new entry. A failed lstat counts as nothing there; if the path is unusable
  // for another reason, the creation that follows reports it.
  bool ClearPlace(const std::string& target, std::string& error) {
    struct stat st;
    if (lstat(target.c_str(), &st) != 0) return true;
    return RemoveTree(target, error);
  }

  bool MakeFolder(const std::string& target, std::string& error) {
    struct stat st;
    if (lstat(target.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return true;
      if (!RemoveTree(target, error)) return false;
    }
    // The owner needs full access while the contents are written, even if the source folder is
    // read-only; Finish sets the final mode.
    if (mkdir(target.c_str(), 0700) == 0) return true;
    error = PathError("cannot create folder", target, errno);
    return false;
  }

  bool MakeFifo(const std::string& target, const struct stat& st, std::string& error) {
    if (mkfifo(target.c_str(), st.st_mode & 07777) == 0) return true;
    error = PathError("cannot create", target, errno);
    return false;
  }

  bool CopyLink(const std::string& path, const std::string& target, std::string& error) {
    std::vector<char> buffer(4096);
    ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
    // readlink cuts long targets without an error, so a completely filled buffer may hold only
    // part of one. A result of 4096 bytes is therefore refused, and 4095 is the longest target
    // accepted.
    if (n < 0 || static_cast<size_t>(n) == buffer.size()) {
      error = PathError("cannot read link", path, n < 0 ? errno : ENAMETOOLONG);
      return false;
    }
    if (!ClearPlace(target, error)) return false;
    const std::string text(buffer.data(), static_cast<size_t>(n));
    if (symlink(text.c_str(), target.c_str()) == 0) return true;
    error = PathError("cannot create link", target, errno);
    return false;
  }

  // The first name of a file with several links is copied and recorded by device and inode. Later
  // names in the same walk become hard links to that copy: if "a" and "b" share an inode and "a"
  // comes first, "b" is linked to the copied "a".
  bool CopyFileOrLink(const std::string& path, const std::string& target,
                      const struct stat& st, std::string& error) {
    if (!ClearPlace(target, error)) return false;
    if (st.st_nlink > 1) {
      auto key = std::make_pair(st.st_dev, st.st_ino);
      auto found = hardLinks_.find(key);
      if (found != hardLinks_.end()) {
        if (link(found->second.c_str(), target.c_str()) == 0) return true;
        error = PathError("cannot create hard link", target, errno);
        return false;
      }
      hardLinks_.emplace(key, target);
    }
    return CopyContents(path, target, error);
  }

  bool CopyContents(const std::string& path, const std::string& target,
                    std::string& error) {
    UniqueFd in(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) {
      error = PathError("cannot open", path, errno);
      return false;
    }
    // O_EXCL makes the open fail if something has appeared at the target since it was cleared.
    // Mode 0600 keeps the data private until Finish.
    UniqueFd out(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) {
      error = PathError("cannot create", target, errno);
      return false;
    }
    for (;;) {
      // Null offsets make the call advance both file positions. If a later call falls back to
      // CopyByReading, it therefore carries on where this loop stopped, without repeating or
      // losing bytes.
      ssize_t n = copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
      if (n == 0) return true;
      if (n > 0) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)
        return CopyByReading(in.get(), out.get(), target, error);
      error = PathError("cannot copy to", target, errno);
      return false;
    }
  }

  bool CopyByReading(int in, int out, const std::string& target, std::string& error) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      ssize_t n = read(in, buffer.data(), buffer.size());
      if (n == 0) return true;
      if (n < 0) {
        if (errno == EINTR) continue;
        error = PathError("cannot read source of", target, errno);
        return false;
      }
      // write may accept only part of the block, so the rest is offered again from where it
      // stopped.
      for (ssize_t done = 0; done < n;) {
        ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          error = PathError("cannot write", target, errno);
          return false;
        }
        done += w;
      }
    }
  }

  bool CopyXattrs(const std::string& path, const std::string& target, std::string& error) {
    std::vector<std::string> names;
    if (!ListXattrs(path, names, error)) return false;
    for (const std::string& name : names) {
      if (!options_.quarantine && name == ToLinuxXattrName("com.apple.quarantine")) continue;
      // Only the user namespace is what the platform's files carry. Linux's
      // own namespaces (ACLs, capabilities, trusted.*) of a source that may
      // come from a package never reach the copy.
      if (!IsUserXattr(name)) continue;
      std::string value;
      if (!GetXattr(path, name, value, error)) return false;
      if (!SetXattr(target, name, value, error)) return false;
    }
    return true;
  }

  // The order matters. Attributes go first, since a read-only mode could prevent setting them; the
  // owner comes before the mode, since changing the owner can clear set-id bits. For folders this
  // runs after the contents are in, because adding entries would change the modification time
  // again.
  WalkAction Finish(const std::string& path, const std::string& target,
                    const struct stat& st, std::string& error) {
    if (options_.extendedAttributes && !CopyXattrs(path, target, error))
      return WalkAction::kStop;
    if (asRoot_) lchown(target.c_str(), st.st_uid, st.st_gid);
    // chmod follows symbolic links and would change the file a link points to, so links are left
    // out.
    if (!S_ISLNK(st.st_mode) && chmod(target.c_str(), st.st_mode & 07777) != 0) {
      error = PathError("cannot set mode of", target, errno);
      return WalkAction::kStop;
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      error = PathError("cannot set times of", target, errno);
      return WalkAction::kStop;
    }
    return WalkAction::kContinue;
  }

  std::string dest_;
  CopyOptions options_;
  bool asRoot_;
  std::map<std::pair<dev_t, ino_t>, std::string> hardLinks_;
};

}  // namespace

bool CopyTree(const std::string& source, const std::string& dest,
              const CopyOptions& options, std::string& error) {
  struct stat sourceStat;
  if (stat(source.c_str(), &sourceStat) != 0) {
    error = PathError("cannot read", source, errno);
    return false;
  }
  // The source itself is followed when it is a link.
  char real[PATH_MAX];
  if (!realpath(source.c_str(), real)) {
    error = PathError("cannot resolve", source, errno);
    return false;
  }
  std::string target = dest;
  struct stat destStat;
  if (!S_ISDIR(sourceStat.st_mode) && stat(dest.c_str(), &destStat) == 0 &&
      S_ISDIR(destStat.st_mode)) {
    // Uses the name as given, not the resolved one, so a link keeps its own name. Source
    // "/a/b.txt" with the existing folder "/out" gives "/out/b.txt"; without a slash, npos + 1
    // wraps to 0 and the whole source is the name.
    const std::string name = source.substr(source.find_last_of('/') + 1);
    target = JoinPath(dest, name);
  }
  const size_t slash = target.find_last_of('/');
  // A target without a slash, or directly below the root such as "/x", has no parent to create.
  if (slash != std::string::npos && slash > 0 &&
      !MakeFolders(target.substr(0, slash), error))
    return false;
  TreeCopier copier(target, options);
  return WalkTree(real, [&copier](const std::string& path, const std::string& relative,
                                  const struct stat& st, WalkPhase phase,
                                  std::string& walkError) {
    return copier.Visit(path, relative, st, phase, walkError);
  }, error);
}

}  // namespace zarvek::tools
