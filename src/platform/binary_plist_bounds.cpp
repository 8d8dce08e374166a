/*
 * Checks a binary property list by walking it as a parser would expand it, counting as it goes and
 * building no tree. CheckBinaryPlistBounds reads the trailer into an ObjectTable, and a Walker
 * then follows references depth first from the top object, with its own stack of Frames instead of
 * recursion. ReadObject turns an index into an Object whose body is known to lie inside the object
 * area, which lets the later steps read bytes without further range checks. An object named by
 * several references is visited and counted once for each of them. The first failure fills the
 * error and ends the walk.
 */
#include <cstring>
#include <vector>

#include "platform/plist_bounds.h"

namespace zarvek::installer::platform {
namespace {

constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kTrailerBytes = 32;

// Object types by the high nibble of an object's marker byte.
enum ObjectType : uint8_t {
  kSimple = 0x0, kInteger = 0x1, kReal = 0x2, kDate = 0x3, kData = 0x4,
  kAsciiString = 0x5, kUtf16String = 0x6, kUid = 0x8, kArray = 0xA, kSet = 0xC, kDict = 0xD,
};

// Reads width bytes, most significant first: 01 02 gives 0x0102, or 258. Widths stay at 8 or
// below, since a ninth byte would push the first one out of the result.
uint64_t BigEndian(const uint8_t* bytes, std::size_t width) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[i];
  return value;
}

// The trailer's description of the object table, checked against the file.
struct ObjectTable {
  const uint8_t* data = nullptr;
  // Bytes for each entry of the offset table; refWidth is the same for each reference inside a
  // container. Both are 1 to 8 once ReadTrailer succeeds, so dividing by them is sound.
  std::size_t offsetWidth = 0;
  std::size_t refWidth = 0;
  uint64_t count = 0;
  uint64_t top = 0;
  std::size_t tableOffset = 0;  // objects lie in [kHeaderBytes, tableOffset)
};

// One object as its marker and length describe it.
struct Object {
  uint64_t index = 0;
  uint8_t type = 0;
  uint64_t length = 0;     // elements, characters or bytes, as the type counts
  std::size_t body = 0;    // offset of what follows the marker and length
};

std::string Damaged(const std::string& why) {
  return "The binary property list is damaged: " + why + ".";
}

std::string ObjectFault(const char* what, uint64_t index) {
  return std::string("The binary property list has ") + what + " (object " +
         std::to_string(index) + ").";
}

bool ReadTrailer(const uint8_t* data, std::size_t size, ObjectTable& table, std::string& error) {
  // Must come first: with fewer than 40 bytes the trailer pointer below could start before the
  // data or overlap the header.
  if (size < kHeaderBytes + kTrailerBytes) {
    error = Damaged("it is shorter than its header and trailer");
    return false;
  }
  const uint8_t* trailer = data + size - kTrailerBytes;
  table.data = data;
  table.offsetWidth = trailer[6];
  table.refWidth = trailer[7];
  table.count = BigEndian(trailer + 8, 8);
  table.top = BigEndian(trailer + 16, 8);
  uint64_t tableOffset = BigEndian(trailer + 24, 8);
  std::size_t tableSpace = size - kTrailerBytes;
  // The order matters. The width is known to be nonzero before the division, and tableOffset to be
  // below tableSpace before the subtraction. Dividing instead of multiplying count by the width
  // avoids overflow. With 100 bytes, tableSpace is 68; a table at 60 with one-byte entries then
  // has room for 8 objects, and a count of 9 is refused.
  bool ok = table.offsetWidth >= 1 && table.offsetWidth <= 8 && table.refWidth >= 1 &&
            table.refWidth <= 8 && table.count >= 1 && table.top < table.count &&
            tableOffset >= kHeaderBytes && tableOffset < tableSpace &&
            table.count <= (tableSpace - tableOffset) / table.offsetWidth;
  if (!ok) {
    error = Damaged("its trailer does not describe its object table");
    return false;
  }
  table.tableOffset = static_cast<std::size_t>(tableOffset);
  return true;
}

// For these types a low nibble of 15 announces a separate length. For the others it is a plain
// value: a UID marker 0x8F simply has 16 bytes of body.
bool HasCountedLength(uint8_t type) {
  return type == kData || type == kAsciiString || type == kUtf16String || type == kArray ||
         type == kSet || type == kDict;
}

// Bytes of the object's body; false for a marker the library does not take.
bool BodyBytes(const Object& object, uint8_t marker, std::size_t refWidth, std::size_t room,
               uint64_t& bytes) {
  uint64_t n = object.length;
  switch (object.type) {
    case kSimple: bytes = 0; return marker == 0x00 || marker == 0x08 || marker == 0x09;
    // The shift runs before n is tested, which is fine because n is still the marker's low nibble
    // here, at most 15.
    case kInteger: bytes = uint64_t{1} << n; return n <= 4;
    case kReal: bytes = uint64_t{1} << n; return n == 2 || n == 3;
    case kDate: bytes = 8; return marker == 0x33;
    case kData:
    case kAsciiString: bytes = n; return true;
    // Testing by division keeps n * 2 from overflowing. A length that cannot fit becomes room + 1,
    // which the caller's size comparison then refuses: with room 10, n = 5 gives 10 and passes,
    // while n = 6 gives 11 and fails.
    case kUtf16String: bytes = n <= room / 2 ? n * 2 : room + 1; return true;
    case kUid: bytes = n + 1; return true;
    case kArray:
    case kSet: bytes = n <= room / refWidth ? n * refWidth : room + 1; return true;
    // An entry takes two references, one for its key and one for its value: 3 entries with
    // two-byte references need 12 bytes.
    case kDict: bytes = n <= room / (2 * refWidth) ? n * 2 * refWidth : room + 1; return true;
    default: return false;
  }
}

bool ReadObject(const ObjectTable& table, uint64_t index, Object& object, std::string& error) {
  // Needs index below table.count, which Visit checks beforehand; ReadTrailer has shown that this
  // many entries fit in front of the trailer.
  const uint8_t* entry = table.data + table.tableOffset + index * table.offsetWidth;
  uint64_t offset = BigEndian(entry, table.offsetWidth);
  const std::size_t end = table.tableOffset;
  if (offset < kHeaderBytes || offset >= end) {
    error = Damaged("object " + std::to_string(index) + " lies outside the object area");
    return false;
  }
  std::size_t pos = static_cast<std::size_t>(offset);
  const uint8_t marker = table.data[pos++];
  object = {index, static_cast<uint8_t>(marker >> 4), static_cast<uint64_t>(marker & 0x0F), 0};
  if (object.length == 0x0F && HasCountedLength(object.type)) {
    // The length follows as an integer object of 1, 2, 4 or 8 bytes.
    uint8_t lengthMarker = pos < end ? table.data[pos] : 0;
    std::size_t width = std::size_t{1} << (lengthMarker & 0x0F);
    // When nothing follows the marker, lengthMarker is 0 and the type test fails first, so end -
    // pos - 1 is not reached with pos equal to end and cannot wrap. For the bytes 5F 10 14, the
    // width is 1, the length 20, and the body starts three bytes after the object does.
    if ((lengthMarker >> 4) != kInteger || (lengthMarker & 0x0F) > 3 || end - pos - 1 < width) {
      error = Damaged("object " + std::to_string(index) + " has a bad length");
      return false;
    }
    object.length = BigEndian(table.data + pos + 1, width);
    pos += 1 + width;
  }
  object.body = pos;
  uint64_t bytes = 0;
  if (!BodyBytes(object, marker, table.refWidth, end - pos, bytes)) {
    error = Damaged("object " + std::to_string(index) + " has an unknown type");
    return false;
  }
  // Compares with the space left rather than adding to pos, because a huge stated length could
  // wrap the sum.
  if (bytes > end - pos) {
    error = Damaged("object " + std::to_string(index) + " runs past the object area");
    return false;
  }
  return true;
}

// Strings must survive the trip to the library's NUL-terminated UTF-8: no
// NUL character, and UTF-16 with every surrogate paired.
bool CheckString(const ObjectTable& table, const Object& object, std::string& error) {
  const uint8_t* body = table.data + object.body;
  if (object.type == kAsciiString) {
    if (std::memchr(body, 0, object.length) == nullptr) return true;
    error = ObjectFault("a string with a NUL character", object.index);
    return false;
  }
  for (uint64_t i = 0; i < object.length; ++i) {
    uint16_t unit = static_cast<uint16_t>(BigEndian(body + 2 * i, 2));
    if (unit == 0) {
      error = ObjectFault("a string with a NUL character", object.index);
      return false;
    }
    bool lead = unit >= 0xD800 && unit <= 0xDBFF;
    bool trail = unit >= 0xDC00 && unit <= 0xDFFF;
    // A lead followed by a trail is a whole pair, so both units are skipped: D83D DE00 passes. A
    // lead before anything else or at the end, and a trail not consumed here, fall through to the
    // error: D83D 0041 is refused.
    if (lead && i + 1 < object.length) {
      uint16_t next = static_cast<uint16_t>(BigEndian(body + 2 * (i + 1), 2));
      if (next >= 0xDC00 && next <= 0xDFFF) {
        ++i;
        continue;
      }
    }
    if (lead || trail) {
      error = ObjectFault("a string that is not valid UTF-16", object.index);
      return false;
    }
  }
  return true;
}

// A container being walked: its object and the next reference to follow.
struct Frame {
  Object object;
  uint64_t references = 0;
  uint64_t next = 0;
};

// Keeps references to the table and limits, so both must outlive it. One Walker serves one Run, as
// the counters are not reset.
class Walker {
 public:
  Walker(const ObjectTable& table, const PlistLimits& limits) : table_(table), limits_(limits) {}

  bool Run(std::string& error) {
    if (!Visit(table_.top, false, error)) return false;
    while (!path_.empty()) {
      Frame& frame = path_.back();
      if (frame.next == frame.references) {
        // Leaving the path here is what allows a finished container to be referenced again
        // elsewhere without counting as a cycle.
        path_.pop_back();
        continue;
      }
      // Advance and read all that is needed from frame before calling Visit: it may push onto
      // path_, and a reallocation would leave the reference dangling.
      uint64_t j = frame.next++;
      const uint8_t* ref = table_.data + frame.object.body + j * table_.refWidth;
      // A dictionary's body lists all its keys before its values. With 3 entries, j from 0 to 2
      // names keys and 3 to 5 names values.
      bool isKey = frame.object.type == kDict && j < frame.object.length;
      if (!Visit(BigEndian(ref, table_.refWidth), isKey, error)) return false;
    }
    return true;
  }

 private:
  bool Visit(uint64_t index, bool isKey, std::string& error) {
    // Counts visits, not distinct objects, and so bounds the running time too. Arrays that each
    // name the next one twice double the visits per level: 20 levels already pass a million.
    if (++nodes_ > limits_.maxNodes) {
      error = NodeLimitText(limits_);
      return false;
    }
    // path_ holds the open ancestors, so its size plus one is this value's depth. Leaves are held
    // to the limit as well as containers.
    if (path_.size() + 1 > limits_.maxDepth) {
      error = DepthLimitText(limits_);
      return false;
    }
    if (index >= table_.count) {
      error = Damaged("a reference names object " + std::to_string(index) + " of " +
                      std::to_string(table_.count));
      return false;
    }
    // Only open ancestors are compared, as sharing between siblings is legal. The depth limit
    // keeps this scan short.
    for (const Frame& frame : path_) {
      if (frame.object.index != index) continue;
      error = ObjectFault("a reference cycle", index);
      return false;
    }
    Object object;
    if (!ReadObject(table_, index, object, error)) return false;
    bool isString = object.type == kAsciiString || object.type == kUtf16String;
    if (isKey && !isString) {
      error = ObjectFault("a dictionary key that is not a string", index);
      return false;
    }
    if (isString || object.type == kData) return CountPayload(object, error);
    if (object.type == kArray || object.type == kSet || object.type == kDict) {
      uint64_t references = object.type == kDict ? object.length * 2 : object.length;
      // An empty container is pushed too; Run pops it on its next turn. Doubling the length above
      // cannot overflow, since ReadObject has shown that the references fit in the file.
      path_.push_back({object, references, 0});
    }
    return true;
  }

  // The library allocates up to four bytes per UTF-16 unit, plus a NUL.
  bool CountPayload(const Object& object, std::string& error) {
    // Ten units of UTF-16 count as 44 bytes, ten ASCII characters as 11 and ten bytes of data as
    // 10. The total is tested before CheckString, so text over the limit is not scanned.
    uint64_t bytes = object.type == kUtf16String ? 4 * (object.length + 1)
                     : object.type == kAsciiString ? object.length + 1
                                                   : object.length;
    expanded_ += bytes;
    if (expanded_ > limits_.maxExpandedBytes) {
      error = ExpandedLimitText(limits_);
      return false;
    }
    return object.type == kData || CheckString(table_, object, error);
  }

  const ObjectTable& table_;
  const PlistLimits& limits_;
  std::vector<Frame> path_;
  uint64_t nodes_ = 0;
  uint64_t expanded_ = 0;
};

}  // namespace

bool CheckBinaryPlistBounds(const uint8_t* data, std::size_t size, const PlistLimits& limits,
                            std::string& error) {
  // The caller picks this check on "bplist" alone, so other versions, such as "bplist01", arrive
  // here and get an error quoting up to eight bytes of the header.
  if (size < kHeaderBytes || std::memcmp(data, "bplist00", kHeaderBytes) != 0) {
    std::string version(reinterpret_cast<const char*>(data), size < 8 ? size : 8);
    error = "Unsupported binary property list version \"" + version + "\".";
    return false;
  }
  ObjectTable table;
  if (!ReadTrailer(data, size, table, error)) return false;
  return Walker(table, limits).Run(error);
}

}  // namespace zarvek::installer::platform
