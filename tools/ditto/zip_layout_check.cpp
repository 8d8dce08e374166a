/*
 * Walks a ZIP file's own bookkeeping from back to front without decompressing anything: the end
 * record leads to the central directory, each directory entry leads to a local header, and the
 * byte ranges gathered on the way are compared at the end. Directory carries the located bounds
 * from FindDirectory to CheckEntries, which moves one cursor through them by way of CheckEntry.
 * Sizes add up in ZipContents and ranges in a vector of Span, and both are judged only after the
 * last entry. The first failed check sets the error text and ends the run, so later steps rely on
 * what earlier ones established.
 */
#include "zip_layout_check.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "tool_cli.h"
#include "unique_fd.h"

namespace zarvek::tools {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
// Lengths of the records' fixed parts. Names, extra fields and comments come on top, with lengths
// read from the records themselves.
constexpr size_t kEndSize = 22;
constexpr size_t kLocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kMaxComment = 0xffff;
// A 32-bit size or offset with this value did not fit, and the real one stands in a ZIP64
// structure.
constexpr uint32_t kSaturated32 = 0xffffffff;

uint32_t Le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
uint32_t Le32(const unsigned char* p) {
  // The top byte is widened before the shift, since a byte of 0x80 or more moved up 24 bits would
  // not fit the int it is promoted to.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Le64(const unsigned char* p) {
  return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}

// Bounds-checked reads at absolute file offsets. Open must succeed first: until then size_ is 0
// and Read refuses any request for one byte or more.
class ZipFile {
 public:
  explicit ZipFile(FILE* f) : f_(f) {}
  bool Open() {
    if (!f_ || fseeko(f_.get(), 0, SEEK_END) != 0) return false;
    size_ = static_cast<uint64_t>(ftello(f_.get()));
    return true;
  }
  uint64_t size() const { return size_; }
  bool Read(uint64_t offset, size_t count, std::vector<unsigned char>& out) {
    out.resize(count);
    // Subtracting only after the offset test keeps the comparison from wrapping. In a file of 100
    // bytes, offset 90 with count 20 fails because 20 exceeds the 10 bytes left.
    if (offset > size_ || count > size_ - offset) return false;
    return fseeko(f_.get(), static_cast<off_t>(offset), SEEK_SET) == 0 &&
           std::fread(out.data(), 1, count, f_.get()) == count;
  }

 private:
  UniqueFile f_;
  uint64_t size_ = 0;
};

struct Directory {
  uint64_t offset = 0;  // where the central directory really starts
  uint64_t shift = 0;   // bytes prepended before the archive (self-extractors)
  uint64_t count = 0;
  uint64_t size = 0;
};

bool Fail(std::string& error, const std::string& text) {
  error = text;
  return false;
}

// Locates the end record and, through it, the central directory.
bool FindDirectory(ZipFile& zip, Directory& dir, std::string& error) {
  // The comment length is a 16-bit field, so the record starts within the last 22 + 65535 = 65557
  // bytes. A shorter file is read whole.
  const uint64_t tail = std::min<uint64_t>(zip.size(), kEndSize + kMaxComment);
  std::vector<unsigned char> buffer;
  const std::string notZip = "not a ZIP archive (end of central directory record not found)";
  if (tail < kEndSize || !zip.Read(zip.size() - tail, tail, buffer)) return Fail(error, notZip);
  // The scan goes backwards from the last place where a whole record fits, so the match nearest
  // the end of the file wins. It starts one too high because the loop decrements before it looks:
  // with a tail of 22 bytes, pos goes from 1 to 0 and offset 0 is tested.
  size_t pos = tail - kEndSize + 1;
  while (pos-- > 0 && Le32(buffer.data() + pos) != kEndSignature) {}
  // If offset 0 does not match either, the last loop test still decrements pos, from 0 to the
  // largest size_t value, which therefore means "not found".
  if (pos == static_cast<size_t>(-1)) return Fail(error, notZip);
  const unsigned char* end = buffer.data() + pos;
  const uint64_t endOffset = zip.size() - tail + pos;
  // The match is final: if its comment does not reach the exact end of the tail, the search is not
  // resumed further back.
  if (pos + kEndSize + Le16(end + 20) != tail)
    return Fail(error, "damaged ZIP archive (comment length does not match the file end)");
  if (Le16(end + 4) != 0 || Le16(end + 6) != 0 || Le16(end + 8) != Le16(end + 10))
    return Fail(error, "multi-disk ZIP archives are not supported");
  dir.count = Le16(end + 10);
  dir.size = Le32(end + 12);
  uint64_t declared = Le32(end + 16);
  uint64_t dirEnd = endOffset;
  // One saturated field is enough to switch to the ZIP64 record, from which all three values are
  // then taken.
  const bool saturated = dir.count == 0xffff || dir.size == kSaturated32 || declared == kSaturated32;
  if (saturated) {
    std::vector<unsigned char> locator, record;
    if (endOffset < kLocatorSize + kZip64EndSize ||
        !zip.Read(endOffset - kLocatorSize, kLocatorSize, locator) ||
        Le32(locator.data()) != kZip64LocatorSignature)
      return Fail(error, "damaged ZIP archive (ZIP64 locator missing)");
    // The record is taken by position, right before the locator, because prepended bytes would put
    // a stored offset out by their length.
    const uint64_t recordOffset = endOffset - kLocatorSize - kZip64EndSize;
    if (!zip.Read(recordOffset, kZip64EndSize, record) || Le32(record.data()) != kZip64EndSignature)
      return Fail(error, "invalid ZIP64 end of central directory record");
    if (Le32(record.data() + 16) != 0 || Le32(record.data() + 20) != 0 ||
        Le64(record.data() + 24) != Le64(record.data() + 32))
      return Fail(error, "multi-disk ZIP archives are not supported");
    dir.count = Le64(record.data() + 32);
    dir.size = Le64(record.data() + 40);
    declared = Le64(record.data() + 48);
    // In a ZIP64 archive it is this record, not the plain end record, that follows the directory.
    dirEnd = recordOffset;
  }
  // These bounds keep the two subtractions below from wrapping.
  if (dir.size > dirEnd || declared > dirEnd - dir.size)
    return Fail(error, "damaged ZIP archive (central directory out of bounds)");
  // The directory is placed by where it must end, not by its declared offset. With dirEnd 1000,
  // size 200 and a declared offset of 700, it starts at 800 and the shift is 100.
  dir.offset = dirEnd - dir.size;
  dir.shift = dir.offset - declared;
  return true;
}

// Replaces the saturated values of a central entry with those of its ZIP64
// extra field. False when a saturated value has no field to replace it.
bool ApplyZip64Extra(const unsigned char* extra, size_t length, uint64_t& usize,
                     uint64_t& csize, uint64_t& offset) {
  const bool saturated = usize == kSaturated32 || csize == kSaturated32 || offset == kSaturated32;
  // Each extra field is a two-byte id, a two-byte size and its data. A remainder shorter than 4
  // bytes ends the walk.
  for (size_t pos = 0; pos + 4 <= length;) {
    const uint32_t id = Le16(extra + pos), size = Le16(extra + pos + 2);
    const unsigned char* data = extra + pos + 4;
    if (id == 0x0001) {
      size_t at = 0;
      // The field holds only the values that were saturated, packed in this order. If usize is 500
      // and the other two are saturated, csize comes from bytes 0 to 7 and offset from bytes 8 to
      // 15.
      for (uint64_t* field : {&usize, &csize, &offset}) {
        if (*field != kSaturated32) continue;
        // The field's own size is not enough as a limit, since it may claim more bytes than the
        // extra area has.
        if (at + 8 > size || pos + 4 + at + 8 > length) return false;
        *field = Le64(data + at);
        at += 8;
      }
      return true;
    }
    pos += 4 + size;
  }
  return !saturated;
}

// The bytes of the file one entry occupies: its local header, name, extra
// field and data.
struct Span {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string name;
};

// Refuses entries that share bytes of the file.
bool CheckOverlaps(std::vector<Span>& spans, std::string& error) {
  // Once sorted, comparing neighbours is enough: if each span starts at or after the end of the
  // one before, none can reach further back. Ends are exclusive, so 0-50 and 50-90 pass while 0-50
  // and 40-90 are refused.
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].start < spans[i - 1].end)
      return Fail(error, "refusing archive: entry \"" + spans[i].name + "\" overlaps entry \"" +
                             spans[i - 1].name + "\" in the archive");
  }
  return true;
}

// Checks one central entry at `at` against its local header; adds its
// uncompressed size to `contents` and its bytes to `spans`.
bool CheckEntry(ZipFile& zip, const Directory& dir, uint64_t& at, ZipContents& contents,
                std::vector<Span>& spans, std::string& error) {
  std::vector<unsigned char> central, rest, local;
  // The subtraction cannot wrap, because `at` starts at the directory's beginning and advances
  // only by lengths that were tested against its end.
  if (dir.offset + dir.size - at < kCentralSize || !zip.Read(at, kCentralSize, central) ||
      Le32(central.data()) != kCentralSignature)
    return Fail(error, "damaged ZIP archive (invalid central directory entry)");
  const unsigned char* c = central.data();
  const size_t nameLength = Le16(c + 28), extraLength = Le16(c + 30);
  const size_t restLength = nameLength + extraLength + Le16(c + 32);
  if (dir.offset + dir.size - at - kCentralSize < restLength ||
      !zip.Read(at + kCentralSize, restLength, rest))
    return Fail(error, "damaged ZIP archive (central directory entry out of bounds)");
  const std::string name(reinterpret_cast<const char*>(rest.data()), nameLength);
  const std::string damaged = "damaged ZIP archive: entry \"" + name + "\" ";
  uint64_t usize = Le32(c + 24), csize = Le32(c + 20), offset = Le32(c + 42);
  if (!ApplyZip64Extra(rest.data() + nameLength, extraLength, usize, csize, offset))
    return Fail(error, damaged + "lacks the ZIP64 field its saturated sizes or offset call for");
  // Stored offsets count from the start of the archive proper, so the shift turns them into file
  // offsets, and `offset` is absolute from here on. The first test keeps that addition from
  // wrapping.
  if (offset > UINT64_MAX - dir.shift || !zip.Read(offset += dir.shift, kLocalSize, local) ||
      Le32(local.data()) != kLocalSignature)
    return Fail(error, damaged + "has no local header");
  const unsigned char* l = local.data();
  const size_t localName = Le16(l + 26), localExtra = Le16(l + 28);
  std::vector<unsigned char> localNameBytes;
  if (!zip.Read(offset + kLocalSize, localName, localNameBytes) ||
      std::string(localNameBytes.begin(), localNameBytes.end()) != name)
    return Fail(error, damaged + "has a different name in its local header");
  if (Le16(l + 8) != Le16(c + 10))
    return Fail(error, damaged + "has a different method in its local header");
  // With this bit set the sizes follow the data in a descriptor, and a saturated local size refers
  // to a ZIP64 field. In either case the local header has no plain sizes to compare.
  const bool descriptor = (Le16(l + 6) & 0x8) != 0;
  const uint32_t localC = Le32(l + 18), localU = Le32(l + 22);
  if (!descriptor && localC != kSaturated32 && localU != kSaturated32 &&
      (localC != csize || localU != usize))
    return Fail(error, damaged + "has different sizes in its local header");
  // The local extra field may differ in length from the central one, so the data start is computed
  // from the local lengths.
  const uint64_t dataStart = offset + kLocalSize + localName + localExtra;
  if (dataStart > dir.offset || csize > dir.offset - dataStart)
    return Fail(error, damaged + "has data beyond the end of the archive");
  spans.push_back({offset, dataStart + csize, name});
  // An entry capped at one byte over the limit still pushes the total past it, and 100000 entries
  // of 4 GiB + 1 come to about 4.3e14, well within 64 bits.
  contents.expandedSize += std::min(usize, kMaxZipExpandedBytes + 1);  // no overflow
  at += kCentralSize + restLength;
  return true;
}

std::string Count(uint64_t n) { return std::to_string(n); }

// Refuses a declared total `expanded` above kMaxZipExpandedBytes, or above
// both kZipExpansionFloor and kMaxZipExpansionRatio times `archiveBytes`.
bool CheckDeclaredTotal(uint64_t expanded, uint64_t archiveBytes, std::string& error) {
  if (expanded > kMaxZipExpandedBytes)
    return Fail(error, "refusing archive: it expands to " + Count(expanded) +
                           " bytes; the limit is " + Count(kMaxZipExpandedBytes) +
                           " bytes (4 GiB)");
  // The product saturates instead of wrapping. An archive of 1000 bytes gets 100000 by ratio, so
  // the 64 MiB floor applies; one of 1 MiB may declare 100 MiB.
  const uint64_t byRatio = archiveBytes > UINT64_MAX / kMaxZipExpansionRatio
                              ? UINT64_MAX
                              : archiveBytes * kMaxZipExpansionRatio;
  if (expanded > std::max(byRatio, kZipExpansionFloor))
    return Fail(error, "refusing archive: it declares " + Count(expanded) +
                           " bytes expanded, more than " + Count(kMaxZipExpansionRatio) +
                           " times the archive's " + Count(archiveBytes) + " bytes");
  return true;
}

bool CheckEntries(ZipFile& zip, const Directory& dir, ZipContents& contents,
                  std::string& error) {
  // This comes before the reserve below, whose size is taken from the file.
  if (dir.count > kMaxZipEntries)
    return Fail(error, "refusing archive: it holds " + Count(dir.count) +
                           " entries; the limit is " + Count(kMaxZipEntries));
  std::vector<Span> spans;
  spans.reserve(static_cast<size_t>(dir.count));
  uint64_t at = dir.offset;
  for (uint64_t i = 0; i < dir.count; ++i) {
    if (!CheckEntry(zip, dir, at, contents, spans, error)) return false;
  }
  std::vector<unsigned char> next;
  // The cursor can only have stopped short of the end. The next four bytes decide which of the two
  // messages fits.
  if (at != dir.offset + dir.size) {
    const bool anotherEntry = zip.Read(at, 4, next) && Le32(next.data()) == kCentralSignature;
    return Fail(error, anotherEntry
                           ? "damaged ZIP archive (the central directory holds more entries "
                             "than the " + Count(dir.count) + " its end record lists)"
                           : "damaged ZIP archive (the central directory is larger than its " +
                                 Count(dir.count) + " entries)");
  }
  if (!CheckOverlaps(spans, error)) return false;
  if (!CheckDeclaredTotal(contents.expandedSize, zip.size(), error)) return false;
  contents.entryCount = dir.count;
  return true;
}

}  // namespace

bool CheckZipLayoutOfFile(int fd, ZipContents& contents, std::string& error) {
  contents = {};
  // The stream gets its own descriptor, so closing the stream leaves `fd` open. Both share one
  // file position.
  const int copy = dup(fd);
  FILE* file = copy >= 0 ? fdopen(copy, "rb") : nullptr;
  // Saved at once, because close() may overwrite errno.
  const int err = errno;
  if (!file && copy >= 0) close(copy);
  ZipFile zip(file);
  if (!zip.Open()) {
    error = "cannot read the archive: " + ErrnoText(file ? errno : err);
    return false;
  }
  Directory dir;
  return FindDirectory(zip, dir, error) && CheckEntries(zip, dir, contents, error);
}

}  // namespace zarvek::tools
