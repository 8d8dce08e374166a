/*
 * Finds the file hard links of an HFS+ volume from a stream that is only read forward. The volume
 * header gives the block size and the catalog's first eight extents; those extents are loaded into
 * one buffer, and a walker follows the chain of leaf nodes through it. One stream position is
 * carried from the header read to the catalog read, so the header has to come first. The walker
 * gathers folders and links in a single pass and joins them into paths once the pass is over.
 */
#include "hfs_catalog.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "tool_cli.h"

namespace zarvek::tools {
namespace {

constexpr uint64_t kHeaderOffset = 1024;
// The catalog is read whole into memory; a real one is a few MiB.
constexpr uint64_t kMaxCatalogBytes = 256ull << 20;
constexpr uint32_t kRootFolderId = 2;
constexpr uint32_t kHardLinkType = 0x686c6e6b;     // 'hlnk'
constexpr uint32_t kHardLinkCreator = 0x6866732b;  // 'hfs+'
constexpr int kFolderRecord = 1;
constexpr int kFileRecord = 2;

uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Be32(const unsigned char* p) {
  // The first byte is widened to unsigned before the shift, because a value of 0x80 or more
  // shifted by 24 would not fit a signed int.
  return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
uint64_t Be64(const unsigned char* p) {
  return (static_cast<uint64_t>(Be32(p)) << 32) | Be32(p + 4);
}

// One run of the catalog. With 4096-byte blocks, a first run of 2 blocks at block 10 is {40960,
// 8192, 0}, and the run after it has into = 8192.
struct Extent {
  uint64_t start;   // byte offset in the volume
  uint64_t length;  // bytes
  uint64_t into;    // offset in the catalog file
};

// Reads the stream once, front to back, keeping the bytes of the wanted
// ranges. Stops as soon as every range is filled.
bool ReadRanges(int fd, std::vector<Extent> ranges, std::vector<unsigned char>& out,
                uint64_t& position, std::string& error) {
  // A pipe cannot go back, so the ranges are taken in volume order; into still puts each one at
  // its place in the catalog.
  std::sort(ranges.begin(), ranges.end(),
            [](const Extent& a, const Extent& b) { return a.start < b.start; });
  std::vector<unsigned char> buffer(1 << 20);
  for (const Extent& range : ranges) {
    // Bytes before position are already consumed. Besides two overlapping extents, this refuses an
    // extent that reaches back into the header: after that read position is 1536, so an extent at
    // block 0 fails.
    if (range.start < position) {
      error = "overlapping HFS+ extents";
      return false;
    }
    uint64_t skip = range.start - position, copied = 0;
    while (skip > 0 || copied < range.length) {
      const uint64_t want = skip > 0 ? std::min<uint64_t>(skip, buffer.size())
                                     : std::min<uint64_t>(range.length - copied, buffer.size());
      // Bytes in front of the range go to the scratch buffer and are dropped; once skip is 0,
      // reads land directly in out, which the caller must have sized for every range.
      ssize_t n = read(fd, skip > 0 ? buffer.data() : out.data() + range.into + copied, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = "HFS+ volume ends before its catalog";
        return false;
      }
      position += static_cast<uint64_t>(n);
      if (skip > 0) skip -= static_cast<uint64_t>(n);
      else copied += static_cast<uint64_t>(n);
    }
  }
  return true;
}

// UTF-16BE to UTF-8, with "/" turned into "_" as 7-Zip writes HFS+ names.
std::string NameFromUtf16(const unsigned char* p, size_t units) {
  std::string out;
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = Be16(p + 2 * i);
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < units) {
      const uint32_t low = Be16(p + 2 * (i + 1));
      if (low >= 0xdc00 && low < 0xe000) {
        // A surrogate pair makes one code point: d83d de00 gives 0x10000 + 0xf400 + 0x200 =
        // 0x1f600. The extra step of i passes over the low half.
        c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
        ++i;
      }
    }
    if (c == '/') c = '_';
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // For example, U+00E9 becomes the bytes c3 a9.
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

struct Folder {
  uint32_t parent;
  std::string name;
};

// A hard link whose folder is known only by its id until the walk is over.
struct PendingLink {
  uint32_t parent;
  std::string name;
  uint32_t node;
};

class CatalogWalker {
 public:
  explicit CatalogWalker(const std::vector<unsigned char>& catalog) : catalog_(catalog) {}

  bool Walk(std::string& error) {
    if (catalog_.size() < 512) return Fail(error);
    // A B-tree's node 0 starts with a 14-byte descriptor, and the header record follows it. The
    // 512-byte check above keeps these fixed offsets inside the buffer.
    const unsigned char* header = catalog_.data() + 14;
    uint32_t node = Be32(header + 10);  // first leaf node
    nodeSize_ = Be16(header + 18);
    if (nodeSize_ < 512 || catalog_.size() % nodeSize_ != 0) return Fail(error);
    const size_t nodeCount = catalog_.size() / nodeSize_;
    for (size_t visited = 0; node != 0; ++visited) {
      // Node numbers come from the image, so each is checked against the buffer. The visit count
      // ends a chain that loops back on itself; a proper chain ends with 0, which is the header
      // node and never a leaf.
      if (node >= nodeCount || visited > nodeCount) return Fail(error);
      const unsigned char* p = catalog_.data() + static_cast<size_t>(node) * nodeSize_;
      if (static_cast<signed char>(p[8]) != -1) return Fail(error);  // not a leaf
      for (uint16_t i = 0; i < Be16(p + 10); ++i)
        if (!ReadRecord(p, i)) return Fail(error);
      node = Be32(p);
    }
    return true;
  }

  // Paths are built only after the walk: folders may come after their files.
  std::vector<HfsHardLink> Links() const {
    std::vector<HfsHardLink> links;
    for (const PendingLink& pending : pending_) {
      std::string path = pending.name;
      uint32_t parent = pending.parent;
      bool complete = true;
      // Climbs from folder to folder up to the root: link "b" in folder 20, named "a" with parent
      // 2, gives "a/b". A missing folder, or a climb so long that the parents must form a loop or
      // nest absurdly deep, drops the link and not the whole list.
      for (int depth = 0; parent != kRootFolderId; ++depth) {
        auto found = folders_.find(parent);
        if (found == folders_.end() || depth > 1000) { complete = false; break; }
        path = found->second.name + "/" + path;
        parent = found->second.parent;
      }
      if (complete) links.push_back({path, pending.node});
    }
    return links;
  }

 private:
  static bool Fail(std::string& error) {
    error = "damaged HFS+ catalog";
    return false;
  }

  bool ReadRecord(const unsigned char* nodeStart, uint16_t index) {
    // Record offsets are stored backwards from the end of the node: with 4096-byte nodes, record 0
    // has its offset at byte 4094 and record 1 at 4092.
    const size_t offset = Be16(nodeStart + nodeSize_ - 2 * (index + 1));
    if (offset + 8 > nodeSize_) return false;
    const unsigned char* key = nodeStart + offset;
    const size_t keyLength = Be16(key);
    const size_t nameUnits = Be16(key + 6);
    // The 8 covers key length, parent id and name length, so a name of 3 units needs a keyLength
    // of at least 12. The 56 reaches to the end of the creator code, the last field read below.
    if (8 + 2 * nameUnits > keyLength + 2 || offset + 2 + keyLength + 56 > nodeSize_)
      return true;  // too short for the records we read; skip
    const uint32_t parent = Be32(key + 2);
    const unsigned char* data = key + 2 + keyLength;
    const int type = Be16(data);
    if (type == kFolderRecord) {
      folders_[Be32(data + 8)] = {parent, NameFromUtf16(key + 8, nameUnits)};
    } else if (type == kFileRecord && offset + 2 + keyLength + 56 <= nodeSize_ &&
               Be32(data + 48) == kHardLinkType && Be32(data + 52) == kHardLinkCreator) {
      pending_.push_back({parent, NameFromUtf16(key + 8, nameUnits), Be32(data + 44)});
    }
    return true;
  }

  // Held by reference, so the buffer must outlive the walker.
  const std::vector<unsigned char>& catalog_;
  size_t nodeSize_ = 0;
  std::map<uint32_t, Folder> folders_;
  std::vector<PendingLink> pending_;
};

}  // namespace

bool ReadHfsHardLinks(int fd, std::vector<HfsHardLink>& links, std::string& error) {
  std::vector<unsigned char> header(512);
  uint64_t position = 0;
  if (!ReadRanges(fd, {{kHeaderOffset, header.size(), 0}}, header, position, error))
    return false;
  const uint16_t signature = Be16(header.data());
  if (signature != 0x482b && signature != 0x4858) {  // "H+", "HX"
    error = "not an HFS+ volume";
    return false;
  }
  const uint64_t blockSize = Be32(header.data() + 40);
  const unsigned char* fork = header.data() + 0x110;  // catalog file fork
  const uint64_t logicalSize = Be64(fork);
  const uint64_t totalBlocks = Be32(fork + 12);
  std::vector<Extent> extents;
  uint64_t blocks = 0;
  for (int i = 0; i < 8; ++i) {
    const uint64_t start = Be32(fork + 16 + 8 * i), count = Be32(fork + 20 + 8 * i);
    if (count == 0) continue;
    // Extents are listed in file order, so the blocks counted so far give this one's place in the
    // catalog.
    extents.push_back({start * blockSize, count * blockSize, blocks * blockSize});
    blocks += count;
  }
  // Dividing the limit avoids an overflowing product, and the test comes before the allocation.
  // With 4096-byte blocks the limit is 65536 blocks.
  if (blockSize != 0 && blocks > kMaxCatalogBytes / blockSize) {
    error = "HFS+ catalog is too large";
    return false;
  }
  // Fewer blocks here than the fork's total means that the rest is listed in the extents overflow
  // file, which is not read.
  if (blocks != totalBlocks || logicalSize > blocks * blockSize || blockSize == 0) {
    error = "HFS+ catalog is fragmented beyond its first extents";
    return false;
  }
  std::vector<unsigned char> catalog(static_cast<size_t>(blocks * blockSize));
  if (!ReadRanges(fd, extents, catalog, position, error)) return false;
  // Whole blocks were read; the walker needs the exact file length, as it checks that this is a
  // multiple of the node size.
  catalog.resize(static_cast<size_t>(logicalSize));
  CatalogWalker walker(catalog);
  if (!walker.Walk(error)) return false;
  links = walker.Links();
  return true;
}

}  // namespace zarvek::tools
