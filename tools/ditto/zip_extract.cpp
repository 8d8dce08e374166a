#include "zip_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include "path_checks.h"
#include "staging_merge.h"
#include "tool_cli.h"
#include "tree_walk.h"
#include "zip_layout_check.h"

namespace zarvek::tools {
namespace {

struct ReadArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Restores the working directory on every path out of the extraction.
class WorkingDirectory {
 public:
  WorkingDirectory() : saved_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~WorkingDirectory() {
    if (saved_ >= 0) {
      if (fchdir(saved_) != 0) { /* nothing sensible left to do */ }
      close(saved_);
    }
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  int saved_;
};

constexpr int kExtractFlags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                              ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                              ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                              ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;

struct StagedLink {
  std::string name;      // as stored in the archive
  std::string relative;  // below the staging folder
};

std::string Refusal(const std::string& entry, const std::string& why) {
  return "refusing archive: entry \"" + entry + "\" " + why;
}

// Refuses an entry whose parent folders include a symbolic link (it would be
// written through it), and clears a non-folder already at its place so the
// new entry replaces it instead of writing through it.
bool PrepareTarget(const std::string& name, const std::vector<std::string>& parts,
                   bool isFolder, std::string& error) {
  struct stat st;
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string parent = JoinComponents(parts, i);
    if (lstat(parent.c_str(), &st) != 0) break;
    if (!S_ISDIR(st.st_mode)) {
      error = Refusal(name, S_ISLNK(st.st_mode)
                                ? "would be written through the symbolic link \"" + parent + "\""
                                : "lies below the file \"" + parent + "\"");
      return false;
    }
  }
  const std::string target = JoinComponents(parts, parts.size());
  if (lstat(target.c_str(), &st) != 0) return true;
  if (S_ISDIR(st.st_mode)) {
    if (isFolder) return true;
    error = Refusal(name, "would replace a folder");
    return false;
  }
  if (unlink(target.c_str()) != 0) {
    error = PathError("cannot replace", target, errno);
    return false;
  }
  return true;
}

// Checks one entry, rewrites its names to the checked relative form and
// records links. Returns false (with the refusal) when it must not be written.
bool VetEntry(archive_entry* entry, std::vector<StagedLink>& links, bool& skip,
              std::string& error) {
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
    links.push_back({name, relative});
  }
  archive_entry_set_pathname(entry, relative.c_str());
  archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
  return PrepareTarget(name, parts, type == AE_IFDIR, error);
}

bool CopyData(archive* in, archive* out, const std::string& name,
              std::string& error) {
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
    if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN) {
      error = "cannot write entry \"" + name + "\": " + archive_error_string(out);
      return false;
    }
  }
}

bool ExtractEntries(archive* in, archive* out, unsigned long long expected,
                    std::vector<StagedLink>& links, std::string& error) {
  archive_entry* entry;
  for (unsigned long long seen = 0;; ++seen) {
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF && seen != expected) {
      error = "damaged ZIP archive: " + std::to_string(expected - seen) +
              " entries of the central directory cannot be read";
      return false;
    }
    if (r == ARCHIVE_EOF) return true;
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
    if (!VetEntry(entry, links, skip, error)) return false;
    if (skip) continue;
    if (archive_write_header(out, entry) < ARCHIVE_WARN) {
      error = "cannot extract entry \"" + name + "\": " + archive_error_string(out);
      return false;
    }
    if (archive_entry_size(entry) > 0 && !CopyData(in, out, name, error)) return false;
    if (archive_write_finish_entry(out) < ARCHIVE_WARN) {
      error = "cannot extract entry \"" + name + "\": " + archive_error_string(out);
      return false;
    }
  }
}

// Runs in the staging folder as working directory.
bool ExtractIntoWorkingFolder(const std::string& zip, const std::string& staging,
                              unsigned long long entryCount, std::string& error) {
  std::unique_ptr<archive, ReadArchiveFree> in(archive_read_new());
  std::unique_ptr<archive, WriteArchiveFree> out(archive_write_disk_new());
  if (!in || !out) {
    error = "out of memory";
    return false;
  }
  archive_read_support_format_zip_seekable(in.get());
  archive_write_disk_set_options(out.get(), kExtractFlags);
  if (archive_read_open_filename(in.get(), zip.c_str(), 1 << 16) != ARCHIVE_OK) {
    error = std::string("cannot open ZIP archive: ") + archive_error_string(in.get());
    return false;
  }
  std::vector<StagedLink> links;
  if (!ExtractEntries(in.get(), out.get(), entryCount, links, error)) return false;
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    error = std::string("cannot finish extraction: ") + archive_error_string(out.get());
    return false;
  }
  // Each link was checked alone; together, one link can lead another out.
  for (const StagedLink& link : links) {
    if (!ResolveInsideRoot(staging, link.relative)) {
      error = Refusal(link.name, "is a symbolic link that leads outside the destination");
      return false;
    }
  }
  return true;
}

}  // namespace

bool ExtractZip(const std::string& zip, const std::string& dest,
                std::string& error) {
  unsigned long long entryCount = 0;
  if (!CheckZipLayout(zip, entryCount, error)) return false;
  if (!MakeFolders(dest, error)) return false;
  if (entryCount == 0) return true;  // an empty archive extracts to nothing
  std::string pattern = JoinPath(dest, ".ditto-staging-XXXXXX");
  if (!mkdtemp(pattern.data())) {
    error = PathError("cannot create staging folder in", dest, errno);
    return false;
  }
  ScopedTree staging(pattern);
  char zipPath[PATH_MAX];  // the archive is opened from inside the staging folder
  if (!realpath(zip.c_str(), zipPath)) {
    error = PathError("cannot resolve", zip, errno);
    return false;
  }
  {
    WorkingDirectory restore;
    if (chdir(staging.path().c_str()) != 0) {
      error = PathError("cannot enter", staging.path(), errno);
      return false;
    }
    char real[PATH_MAX];
    if (!realpath(".", real)) {
      error = PathError("cannot resolve", staging.path(), errno);
      return false;
    }
    if (!ExtractIntoWorkingFolder(zipPath, real, entryCount, error)) return false;
  }
  if (!MergeStagingInto(staging.path(), dest, error)) return false;
  staging.Release();
  return true;
}

}  // namespace zarvek::tools
