#include "zip_layout_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "tool_cli.h"

namespace zarvek::tools {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kLocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kMaxComment = 0xffff;
constexpr uint32_t kSaturated32 = 0xffffffff;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

uint32_t Le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
uint32_t Le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Le64(const unsigned char* p) {
  return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}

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
    if (offset > size_ || count > size_ - offset) return false;
    return fseeko(f_.get(), static_cast<off_t>(offset), SEEK_SET) == 0 &&
           std::fread(out.data(), 1, count, f_.get()) == count;
  }

 private:
  std::unique_ptr<FILE, FileCloser> f_;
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
  const uint64_t tail = std::min<uint64_t>(zip.size(), kEndSize + kMaxComment);
  std::vector<unsigned char> buffer;
  const std::string notZip = "not a ZIP archive (end of central directory record not found)";
  if (tail < kEndSize || !zip.Read(zip.size() - tail, tail, buffer)) return Fail(error, notZip);
  size_t pos = tail - kEndSize + 1;
  while (pos-- > 0 && Le32(buffer.data() + pos) != kEndSignature) {}
  if (pos == static_cast<size_t>(-1)) return Fail(error, notZip);
  const unsigned char* end = buffer.data() + pos;
  const uint64_t endOffset = zip.size() - tail + pos;
  if (pos + kEndSize + Le16(end + 20) != tail)
    return Fail(error, "damaged ZIP archive (comment length does not match the file end)");
  if (Le16(end + 4) != 0 || Le16(end + 6) != 0 || Le16(end + 8) != Le16(end + 10))
    return Fail(error, "multi-disk ZIP archives are not supported");
  dir.count = Le16(end + 10);
  dir.size = Le32(end + 12);
  uint64_t declared = Le32(end + 16);
  uint64_t dirEnd = endOffset;
  const bool saturated = dir.count == 0xffff || dir.size == kSaturated32 || declared == kSaturated32;
  if (saturated) {
    std::vector<unsigned char> locator, record;
    if (endOffset < kLocatorSize + kZip64EndSize ||
        !zip.Read(endOffset - kLocatorSize, kLocatorSize, locator) ||
        Le32(locator.data()) != kZip64LocatorSignature)
      return Fail(error, "damaged ZIP archive (ZIP64 locator missing)");
    const uint64_t recordOffset = endOffset - kLocatorSize - kZip64EndSize;
    if (!zip.Read(recordOffset, kZip64EndSize, record) || Le32(record.data()) != kZip64EndSignature)
      return Fail(error, "invalid ZIP64 end of central directory record");
    if (Le32(record.data() + 16) != 0 || Le32(record.data() + 20) != 0 ||
        Le64(record.data() + 24) != Le64(record.data() + 32))
      return Fail(error, "multi-disk ZIP archives are not supported");
    dir.count = Le64(record.data() + 32);
    dir.size = Le64(record.data() + 40);
    declared = Le64(record.data() + 48);
    dirEnd = recordOffset;
  }
  if (dir.size > dirEnd || declared > dirEnd - dir.size)
    return Fail(error, "damaged ZIP archive (central directory out of bounds)");
  dir.offset = dirEnd - dir.size;
  dir.shift = dir.offset - declared;
  return true;
}

// Reads the ZIP64 extra field of a central entry for saturated values.
void ApplyZip64Extra(const unsigned char* extra, size_t length, uint64_t& usize,
                     uint64_t& csize, uint64_t& offset) {
  for (size_t pos = 0; pos + 4 <= length;) {
    const uint32_t id = Le16(extra + pos), size = Le16(extra + pos + 2);
    const unsigned char* data = extra + pos + 4;
    if (id == 0x0001) {
      size_t at = 0;
      for (uint64_t* field : {&usize, &csize, &offset}) {
        if (*field != kSaturated32) continue;
        if (at + 8 > size || pos + 4 + at + 8 > length) return;
        *field = Le64(data + at);
        at += 8;
      }
      return;
    }
    pos += 4 + size;
  }
}

bool CheckEntries(ZipFile& zip, const Directory& dir, std::string& error) {
  std::vector<unsigned char> central, local;
  if (!zip.Read(dir.offset, static_cast<size_t>(dir.size), central))
    return Fail(error, "damaged ZIP archive (central directory unreadable)");
  size_t pos = 0;
  for (uint64_t i = 0; i < dir.count; ++i) {
    const unsigned char* c = central.data() + pos;
    if (pos + kCentralSize > central.size() || Le32(c) != kCentralSignature)
      return Fail(error, "damaged ZIP archive (invalid central directory entry)");
    const size_t nameLength = Le16(c + 28), extraLength = Le16(c + 30);
    const size_t recordLength = kCentralSize + nameLength + extraLength + Le16(c + 32);
    if (pos + recordLength > central.size())
      return Fail(error, "damaged ZIP archive (central directory entry out of bounds)");
    const std::string name(reinterpret_cast<const char*>(c + kCentralSize), nameLength);
    uint64_t usize = Le32(c + 24), csize = Le32(c + 20), offset = Le32(c + 42);
    ApplyZip64Extra(c + kCentralSize + nameLength, extraLength, usize, csize, offset);
    const std::string damaged = "damaged ZIP archive: entry \"" + name + "\" ";
    offset += dir.shift;
    if (!zip.Read(offset, kLocalSize, local) || Le32(local.data()) != kLocalSignature)
      return Fail(error, damaged + "has no local header");
    const unsigned char* l = local.data();
    const size_t localName = Le16(l + 26), localExtra = Le16(l + 28);
    std::vector<unsigned char> localNameBytes;
    if (!zip.Read(offset + kLocalSize, localName, localNameBytes) ||
        std::string(localNameBytes.begin(), localNameBytes.end()) != name)
      return Fail(error, damaged + "has a different name in its local header");
    if (Le16(l + 8) != Le16(c + 10))
      return Fail(error, damaged + "has a different method in its local header");
    const bool descriptor = (Le16(l + 6) & 0x8) != 0;
    const uint32_t localC = Le32(l + 18), localU = Le32(l + 22);
    if (!descriptor && localC != kSaturated32 && localU != kSaturated32 &&
        (localC != csize || localU != usize))
      return Fail(error, damaged + "has different sizes in its local header");
    const uint64_t dataStart = offset + kLocalSize + localName + localExtra;
    if (dataStart > dir.offset || csize > dir.offset - dataStart)
      return Fail(error, damaged + "has data beyond the end of the archive");
    pos += recordLength;
  }
  return true;
}

}  // namespace

bool CheckZipLayout(const std::string& path, unsigned long long& entryCount,
                    std::string& error) {
  ZipFile zip(std::fopen(path.c_str(), "rb"));
  if (!zip.Open()) {
    error = PathError("cannot open", path, errno);
    return false;
  }
  Directory dir;
  if (!FindDirectory(zip, dir, error) || !CheckEntries(zip, dir, error)) return false;
  entryCount = dir.count;
  return true;
}

}  // namespace zarvek::tools
