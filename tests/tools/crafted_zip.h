#pragma once

// Archives that zip(1) cannot make, for the ditto tests: names, modes and
// entry orders chosen freely (written with libarchive), and ZIP files laid
// out byte by byte (overlapping entries, lying sizes, ZIP64 end records).

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zarvek::tools::testing {

struct CraftedEntry {
  std::string name;
  mode_t type;       // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR
  std::string data;  // file content or link target
  mode_t perm = 0;   // 0: 0755 for folders, 0644 for the rest
};

// How a crafted archive is written: a ZIP as libarchive writes it on Unix;
// a ZIP whose central directory says it was made on Windows (MS-DOS
// attributes, so readers take "\" for a separator); a ZIP whose files are
// streamed (sizes and CRC in a data descriptor after the data); a pax tar.
enum class CraftedForm { kZip, kWindowsZip, kStreamedZip, kTar };

// Writes `entries` in order. A single AE_IFCHR entry becomes a ZIP whose
// central directory marks it as a character device. Throws on failure.
void WriteCraftedArchive(const std::string& path, const std::vector<CraftedEntry>& entries,
                         CraftedForm form = CraftedForm::kZip);

// A ZIP file built from its records. Local headers and data go where they
// are added; the central directory and end record follow them in Finish().
class ZipBytes {
 public:
  struct Entry {
    std::string name;
    uint16_t method = 0;  // 0 stored, 8 deflated
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    mode_t mode = 0100644;  // Unix type and permission bits
  };

  // A stored file with its local header and data, listed in the central
  // directory. Returns the offset of its local header.
  uint64_t AddStored(const std::string& name, const std::string& data);
  // A file deflated with zlib; `declaredSize` (if not -1) replaces its real
  // size in both headers.
  uint64_t AddDeflated(const std::string& name, const std::string& data,
                       int64_t declaredSize = -1);
  // Appends a local header and `data` without listing it in the central
  // directory.
  uint64_t AddLocal(const Entry& entry, const std::string& data);
  // Lists an entry whose local header is at `offset`.
  void AddCentral(const Entry& entry, uint64_t offset);

  // The local header of `entry` followed by `data`, as AddLocal writes it.
  static std::string LocalRecord(const Entry& entry, const std::string& data);
  static Entry StoredEntry(const std::string& name, const std::string& data);
  // `data` deflated into `packed`; `declaredSize` (if not -1) replaces its
  // real size.
  static Entry DeflatedEntry(const std::string& name, const std::string& data,
                             std::string& packed, int64_t declaredSize = -1);

  // The whole file. With `zip64End`, the end record is saturated and a
  // ZIP64 end record and locator declare `declaredCount` entries (the real
  // count when -1).
  std::string Finish(bool zip64End = false, int64_t declaredCount = -1) const;
  void WriteTo(const std::string& path, bool zip64End = false,
               int64_t declaredCount = -1) const;

 private:
  std::string bytes_;
  std::string central_;
  uint64_t count_ = 0;
};

}  // namespace zarvek::tools::testing
