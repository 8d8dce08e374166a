#pragma once

// Hostile property lists, assembled byte by byte: shapes no writer produces
// (shared references, cycles, deep nesting, keys no library takes) for the
// tests of everything that reads a plist from a package.

#include <cstdint>
#include <string>
#include <vector>

namespace zarvek::testing {

// A binary property list built object by object; objects refer to each other
// by index, with references of refWidth bytes.
class BinaryPlistBuilder {
 public:
  explicit BinaryPlistBuilder(std::size_t refWidth = 1) : refWidth_(refWidth) {}

  // Appends an object (its marker and body) and returns its index.
  uint64_t Add(const std::string& object);
  // The whole list with `top` as its top object.
  std::string Build(uint64_t top = 0) const;

  static std::string True();
  static std::string Ascii(const std::string& text);
  static std::string Utf16(const std::vector<uint16_t>& units);
  static std::string Data(const std::string& bytes);
  std::string Array(const std::vector<uint64_t>& refs) const;
  std::string Dict(const std::vector<uint64_t>& keys, const std::vector<uint64_t>& values) const;

 private:
  std::string Refs(const std::vector<uint64_t>& refs) const;

  std::size_t refWidth_;
  std::vector<std::string> objects_;
};

// `levels` arrays, each holding `fanout` references to the next, ending in
// `leaf`: a few hundred bytes that expand to fanout^levels copies of leaf.
std::string SharedReferenceBomb(int levels, int fanout,
                                const std::string& leaf = BinaryPlistBuilder::True());

// `levels` arrays each inside the next, with a true at the bottom.
std::string NestedXmlArrays(std::size_t levels);
std::string NestedBinaryArrays(std::size_t levels);

// A dictionary { key: "x" } whose key is the given object (its marker and
// body), or the given UTF-16 text.
std::string DictWithKeyObject(const std::string& key);
std::string DictWithUtf16Key(const std::vector<uint16_t>& key);

// Two expansion bombs: objects sharing one array
// of 14 references, 6 levels deep (7.5 million values from 138 bytes), and 5
// levels over a 1 KiB data object (550 MB of data from 1.2 KB).
std::string ValueBomb();
std::string DataBomb();

}  // namespace zarvek::testing
