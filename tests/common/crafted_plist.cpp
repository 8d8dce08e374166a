/*
 * Writes binary property lists by hand, plus one XML shape. BinaryPlistBuilder collects encoded
 * objects, and Build joins them behind the header and adds the offset table and trailer.
 * References are plain indexes that nobody checks, which lets the functions at the end share one
 * object many times, nest deeply or use odd dictionary keys.
 */
#include "crafted_plist.h"

namespace zarvek::testing {
namespace {

// Fills from the last byte backwards: 0x1234 in width 2 gives 12 34. Bits that do not fit in width
// are dropped.
std::string BigEndian(uint64_t value, std::size_t width) {
  std::string bytes(width, '\0');
  for (std::size_t i = width; i-- > 0; value >>= 8) bytes[i] = static_cast<char>(value & 0xFF);
  return bytes;
}

// A marker byte with its count: in the low nibble below 15, else 0xF and an
// integer object.
std::string Marker(uint8_t type, uint64_t count) {
  // Type 5 with count 3 is the single byte 0x53; with count 20 it is 0x5F, then 0x10 0x14, the
  // count as a one-byte integer object.
  if (count < 15) return std::string(1, static_cast<char>((type << 4) | count));
  std::string marker(1, static_cast<char>((type << 4) | 0x0F));
  if (count <= 0xFF) return marker + '\x10' + BigEndian(count, 1);
  if (count <= 0xFFFF) return marker + '\x11' + BigEndian(count, 2);
  return marker + '\x12' + BigEndian(count, 4);
}

}  // namespace

std::string BinaryPlistBuilder::Refs(const std::vector<uint64_t>& refs) const {
  std::string bytes;
  for (uint64_t ref : refs) bytes += BigEndian(ref, refWidth_);
  return bytes;
}

// The index is simply the position, so an object may refer to one that is added later, as long as
// the order of the calls matches.
uint64_t BinaryPlistBuilder::Add(const std::string& object) {
  objects_.push_back(object);
  return objects_.size() - 1;
}

std::string BinaryPlistBuilder::Build(uint64_t top) const {
  std::string bytes = "bplist00";
  std::vector<uint64_t> offsets;
  for (const std::string& object : objects_) {
    // Offsets count from the start of the file, so the first object, behind the 8-byte header, is
    // at 8.
    offsets.push_back(bytes.size());
    bytes += object;
  }
  const uint64_t tableOffset = bytes.size();
  // The table lies behind every object, so a width that holds its own offset holds all the others.
  const std::size_t width = tableOffset < 0x100 ? 1 : tableOffset < 0x10000 ? 2 : 4;
  for (uint64_t offset : offsets) bytes += BigEndian(offset, width);
  // The trailer is 32 bytes: these 6 zeros, the two width bytes and three 8-byte numbers.
  bytes += std::string(6, '\0');
  bytes += static_cast<char>(width);
  bytes += static_cast<char>(refWidth_);
  bytes += BigEndian(objects_.size(), 8) + BigEndian(top, 8) + BigEndian(tableOffset, 8);
  return bytes;
}

std::string BinaryPlistBuilder::True() { return "\x09"; }

std::string BinaryPlistBuilder::Ascii(const std::string& text) {
  return Marker(0x5, text.size()) + text;
}

std::string BinaryPlistBuilder::Utf16(const std::vector<uint16_t>& units) {
  // The count is in 16-bit units, not bytes. Units are written as given, so unpaired surrogates
  // can be made.
  std::string bytes = Marker(0x6, units.size());
  for (uint16_t unit : units) bytes += BigEndian(unit, 2);
  return bytes;
}

std::string BinaryPlistBuilder::Data(const std::string& bytes) {
  return Marker(0x4, bytes.size()) + bytes;
}

std::string BinaryPlistBuilder::Array(const std::vector<uint64_t>& refs) const {
  return Marker(0xA, refs.size()) + Refs(refs);
}

std::string BinaryPlistBuilder::Dict(const std::vector<uint64_t>& keys,
                                     const std::vector<uint64_t>& values) const {
  // One count serves both lists, all keys first and then all values, so the caller must pass
  // equally many of each.
  return Marker(0xD, keys.size()) + Refs(keys) + Refs(values);
}

// Array i holds only references to object i + 1, and the last one points at the leaf. With 2
// levels and a fanout of 3, three objects expand to 9 leaves. References are one byte wide here,
// so levels must stay below 256.
std::string SharedReferenceBomb(int levels, int fanout, const std::string& leaf) {
  BinaryPlistBuilder plist;
  for (int level = 0; level < levels; ++level)
    plist.Add(plist.Array(std::vector<uint64_t>(fanout, level + 1)));
  plist.Add(leaf);
  return plist.Build();
}

std::string NestedXmlArrays(std::size_t levels) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
  // One level takes 15 characters, 7 for the opening tag and 8 for the closing one.
  xml.reserve(xml.size() + levels * 15 + 30);
  for (std::size_t i = 0; i < levels; ++i) xml += "<array>";
  xml += "<true/>";
  for (std::size_t i = 0; i < levels; ++i) xml += "</array>";
  return xml + "\n</plist>\n";
}

std::string NestedBinaryArrays(std::size_t levels) {
  // The true at the bottom has index levels, the highest reference, so 300 levels need two-byte
  // references.
  BinaryPlistBuilder plist(levels < 0xFF ? 1 : levels < 0xFFFF ? 2 : 4);
  for (std::size_t level = 0; level < levels; ++level) plist.Add(plist.Array({level + 1}));
  plist.Add(BinaryPlistBuilder::True());
  return plist.Build();
}

std::string DictWithKeyObject(const std::string& key) {
  BinaryPlistBuilder plist;
  plist.Add(plist.Dict({1}, {2}));
  plist.Add(key);
  plist.Add(BinaryPlistBuilder::Ascii("x"));
  return plist.Build();
}

std::string DictWithUtf16Key(const std::vector<uint16_t>& key) {
  return DictWithKeyObject(BinaryPlistBuilder::Utf16(key));
}

// 14 is the largest count that fits in the marker byte itself, which keeps each array at 15 bytes;
// 14^6 is 7,529,536 values.
std::string ValueBomb() { return SharedReferenceBomb(6, 14); }

std::string DataBomb() {
  return SharedReferenceBomb(5, 14, BinaryPlistBuilder::Data(std::string(1024, 'z')));
}

}  // namespace zarvek::testing
