#include "zip_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "dir_cursor.h"
#include "link_resolution.h"
#include "path_checks.h"
#include "staging_folder.h"
#include "staging_merge.h"
#include "tool_cli.h"
#include "tree_walk.h"
#include "unique_fd.h"
#include "zip_layout_check.h"

namespace zarvek::tools {
namespace {

struct ReadArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Makes `fd` the working directory until destroyed, then restores the one
// before, on every path out of the extraction.
class WorkingDirectory {
 public:
  WorkingDirectory() : saved_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~WorkingDirectory() {
    if (saved_.valid() && fchdir(saved_.get()) != 0) { /* nothing sensible left to do */ }
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  UniqueFd saved_;
};

constexpr int kExtractFlags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                              ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                              ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                              ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;

struct StagedLink {
  std::string name;      // as stored in the archive
  std::string relative;  // below the staging folder
};

// What one extraction works with: the staging folder (also the working
// directory, where libarchive writes) and the bytes it may still write.
struct Extraction {
  int stagingFd = -1;
  uint64_t declaredTotal = 0;  // what the central directory declares in all
  uint64_t written = 0;
  std::vector<StagedLink> links;
};

std::string Refusal(const std::string& entry, const std::string& why) {
  return "refusing archive: entry \"" + entry + "\" " + why;
}

// Refuses an entry whose parent folders include a symbolic link (it would be
// written through it), and clears a non-folder already at its place so the
// new entry replaces it instead of writing through it. Walks by descriptors:
// a place that cannot be examined is a refusal, whatever its path's length.
bool PrepareTarget(int stagingFd, const std::string& name, const std::vector<std::string>& parts,
                   bool isFolder, std::string& error) {
  DirCursor cursor(stagingFd);
  struct stat st;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (fstatat(cursor.fd(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return true;  // the entry makes the rest
      error = Refusal(name, "cannot be checked: " + ErrnoText(errno));
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      const std::string parent = JoinComponents(parts, i + 1);
      error = Refusal(name, S_ISLNK(st.st_mode)
                                ? "would be written through the symbolic link \"" + parent + "\""
                                : "lies below the file \"" + parent + "\"");
      return false;
    }
    int err = 0;
    if (!cursor.Down(parts[i], err)) {
      error = Refusal(name, "cannot be checked: " + ErrnoText(err));
      return false;
    }
  }
  if (fstatat(cursor.fd(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    error = Refusal(name, "cannot be checked: " + ErrnoText(errno));
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    if (isFolder) return true;
    error = Refusal(name, "would replace a folder");
    return false;
  }
  if (unlinkat(cursor.fd(), parts.back().c_str(), 0) != 0) {
    error = Refusal(name, "cannot replace what is at its place: " + ErrnoText(errno));
    return false;
  }
  return true;
}

// Checks one entry, rewrites its names to the checked relative form and
// records links. Returns false (with the refusal) when it must not be written.
bool VetEntry(archive_entry* entry, Extraction& run, bool& skip, std::string& error) {
  const char* rawName = archive_entry_pathname(entry);
  const std::string name = rawName ? rawName : "";
  std::vector<std::string> parts;
  std::string why;
  skip = false;
  if (!SplitEntryName(name, parts, why)) {
    error = Refusal(name, "would land outside the destination (" + why + ")");
    return false;
  }
  if (parts.front() == "__MACOSX") {
    skip = true;
    return true;
  }
  const mode_t type = archive_entry_filetype(entry);
  if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
    error = Refusal(name, "is neither a file, a folder nor a symbolic link");
    return false;
  }
  if (archive_entry_hardlink(entry) != nullptr) {
    error = Refusal(name, "is a hard link, which ZIP extraction does not support");
    return false;
  }
  const std::string relative = JoinComponents(parts, parts.size());
  if (type == AE_IFLNK) {
    const char* target = archive_entry_symlink(entry);
    if (!target || !LinkTargetStaysInside(parts, target)) {
      error = Refusal(name, "is a symbolic link whose target \"" +
                                std::string(target ? target : "") +
                                "\" leaves the destination");
      return false;
    }
    run.links.push_back({name, relative});
  }
  archive_entry_set_pathname(entry, relative.c_str());
  archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
  return PrepareTarget(run.stagingFd, name, parts, type == AE_IFDIR, error);
}

// Copies one entry's data, counting every byte against the entry's declared
// size and the archive's declared total: declared sizes are what the limits
// and the free space were checked against, and a stream may expand further.
bool CopyData(archive* in, archive* out, const std::string& name, la_int64_t declared,
              Extraction& run, std::string& error) {
  const void* block;
  size_t size;
  la_int64_t offset;
  for (;;) {
    int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return true;
    if (r < ARCHIVE_WARN) {
      error = "cannot read entry \"" + name + "\": " + archive_error_string(in);
      return false;
    }
    const uint64_t end = static_cast<uint64_t>(offset) + size;
    if (declared >= 0 && end > static_cast<uint64_t>(declared)) {
      error = Refusal(name, "expands past its declared size of " + std::to_string(declared) +
                                " bytes");
      return false;
    }
    if (size > run.declaredTotal - run.written) {
      error = "refusing archive: it expands past the " + std::to_string(run.declaredTotal) +
              " bytes its central directory declares";
      return false;
    }
    run.written += size;
    if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN) {
      error = "cannot write entry \"" + name + "\": " + archive_error_string(out);
      return false;
    }
  }
}

std::string CountMismatch(uint64_t expected, uint64_t seen) {
  if (seen < expected)
    return "damaged ZIP archive: " + std::to_string(expected - seen) + " of the " +
           std::to_string(expected) + " entries of the central directory cannot be read";
  return "damaged ZIP archive: it holds more entries than the " + std::to_string(expected) +
         " of its central directory";
}

bool ExtractEntries(archive* in, archive* out, uint64_t expected, Extraction& run,
                    std::string& error) {
  archive_entry* entry;
  for (uint64_t seen = 0;; ++seen) {
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF && seen == expected) return true;
    if (r == ARCHIVE_EOF || (r >= ARCHIVE_WARN && seen == expected)) {
      error = CountMismatch(expected, r == ARCHIVE_EOF ? seen : seen + 1);
      return false;
    }
    if (r < ARCHIVE_WARN) {
      error = std::string("damaged ZIP archive: ") + archive_error_string(in);
      return false;
    }
    const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (archive_entry_is_encrypted(entry)) {
      error = Refusal(name, "is encrypted");
      return false;
    }
    bool skip = false;
    if (!VetEntry(entry, run, skip, error)) return false;
    if (skip) continue;
    const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    if (archive_write_header(out, entry) < ARCHIVE_WARN) {
      error = "cannot extract entry \"" + name + "\": " + archive_error_string(out);
      return false;
    }
    if (declared != 0 && !CopyData(in, out, name, declared, run, error)) return false;
    if (archive_write_finish_entry(out) < ARCHIVE_WARN) {
      error = "cannot extract entry \"" + name + "\": " + archive_error_string(out);
      return false;
    }
  }
}

// Runs in the staging folder as working directory.
bool ExtractIntoWorkingFolder(int zipFd, const ZipContents& contents, Extraction& run,
                              std::string& error) {
  std::unique_ptr<archive, ReadArchiveFree> in(archive_read_new());
  std::unique_ptr<archive, WriteArchiveFree> out(archive_write_disk_new());
  if (!in || !out) {
    error = "out of memory";
    return false;
  }
  archive_read_support_format_zip_seekable(in.get());
  archive_write_disk_set_options(out.get(), kExtractFlags);
  if (lseek(zipFd, 0, SEEK_SET) != 0 ||
      archive_read_open_fd(in.get(), zipFd, 1 << 16) != ARCHIVE_OK) {
    error = std::string("cannot open ZIP archive: ") + archive_error_string(in.get());
    return false;
  }
  if (!ExtractEntries(in.get(), out.get(), contents.entryCount, run, error)) return false;
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    error = std::string("cannot finish extraction: ") + archive_error_string(out.get());
    return false;
  }
  // Each link was checked alone; together, one link can lead another out.
  for (const StagedLink& link : run.links) {
    std::string why;
    switch (ResolveBelow(run.stagingFd, link.relative, why)) {
      case Resolution::kInside:
        break;
      case Resolution::kOutside:
        error = Refusal(link.name, "is a symbolic link that leads outside the destination");
        return false;
      case Resolution::kUnchecked:
        error = Refusal(link.name, "is a symbolic link that cannot be checked (" + why + ")");
        return false;
    }
  }
  return true;
}

bool CheckFreeSpace(int destFd, const std::string& dest, uint64_t needed, std::string& error) {
  struct statvfs fs;
  if (fstatvfs(destFd, &fs) != 0) {
    error = PathError("cannot read the free space of", dest, errno);
    return false;
  }
  const uint64_t available = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (needed <= available) return true;
  error = "refusing archive: it expands to " + std::to_string(needed) + " bytes, but only " +
          std::to_string(available) + " bytes are free in " + dest;
  return false;
}

}  // namespace

bool ExtractZip(const std::string& zip, const std::string& dest, std::string& error) {
  // One open file for the check and the extraction: what was checked is
  // what is extracted.
  UniqueFd zipFd(open(zip.c_str(), O_RDONLY | O_CLOEXEC));
  if (!zipFd.valid()) {
    error = PathError("cannot open", zip, errno);
    return false;
  }
  ZipContents contents;
  if (!CheckZipLayoutOfFile(zipFd.get(), contents, error)) return false;
  if (!MakeFolders(dest, error)) return false;
  UniqueFd destFd(open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!destFd.valid()) {
    error = PathError("cannot open", dest, errno);
    return false;
  }
  if (!CheckFreeSpace(destFd.get(), dest, contents.expandedSize, error)) return false;
  if (contents.entryCount == 0) return true;  // an empty archive extracts to nothing
  StagingFolder staging;
  if (!staging.Create(destFd.get(), dest, error)) return false;
  Extraction run;
  run.stagingFd = staging.fd();
  run.declaredTotal = contents.expandedSize;
  {
    WorkingDirectory restore;
    if (fchdir(staging.fd()) != 0) {
      error = PathError("cannot enter", staging.path(), errno);
      return false;
    }
    if (!ExtractIntoWorkingFolder(zipFd.get(), contents, run, error)) return false;
  }
  return MergeStagingInto(staging.fd(), destFd.get(), dest, error) && staging.Finish(error);
}

}  // namespace zarvek::tools
