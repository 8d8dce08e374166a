// The bounded plist reader against crafted hostile lists: each is refused
// with its own reason before the library builds anything, and lists right at
// a limit still parse.
#include "platform/bounded_plist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crafted_plist.h"
#include "platform/bundle.h"
#include "platform/plist_file.h"
#include "temp_dir.h"

namespace zarvek::installer::platform {
namespace {

using namespace std::string_literals;

using testing::BinaryPlistBuilder;
using testing::DictWithKeyObject;

// Both texts quote the default limits, so changing kDefaultPlistLimits means changing them and the
// boundary rows below.
const std::string kTooDeep = "The property list nests deeper than 128 levels.";
const std::string kTooMany = "The property list expands to more than 200000 values.";

// An array of `count` references to one shared true: count + 1 values.
std::string SharedTrues(int count) { return testing::SharedReferenceBomb(1, count); }

// An XML array of `count` trues: count + 1 values.
std::string XmlTrues(std::size_t count) {
  std::string xml = "<plist version=\"1.0\"><array>";
  for (std::size_t i = 0; i < count; ++i) xml += "<true/>";
  return xml + "</array></plist>";
}

// The body is a std::string so that NUL bytes inside it survive. Callers write such bodies with
// the s suffix, because a plain literal would be cut at the first NUL.
std::string XmlPlist(const std::string& body) {
  return "<plist version=\"1.0\">" + body + "</plist>";
}

// The one object, number 0, is an array whose element refers to object 0, which is the array
// itself.
std::string SelfContainingArray() {
  BinaryPlistBuilder plist;
  plist.Add(plist.Array({0}));
  return plist.Build();
}

// Object 0 is the array and object 1 a true, so the first reference is good and the second alone
// is at fault: ArrayNaming(7) names object 7 in a table of 2.
std::string ArrayNaming(uint64_t missing) {
  BinaryPlistBuilder plist;
  plist.Add(plist.Array({1, missing}));
  plist.Add(BinaryPlistBuilder::True());
  return plist.Build();
}

// A valid list whose trailer claims one object more than its table holds.
std::string OverclaimingTrailer() {
  // The trailer is the last 32 bytes of a binary list, and its object count is a big-endian 64-bit
  // number in bytes 8 to 15. The lowest byte of the count therefore lies 17 bytes before the end,
  // and adding 1 there raises a small count by one without a carry.
  std::string bytes = testing::NestedBinaryArrays(1);
  bytes[bytes.size() - 17] = static_cast<char>(bytes[bytes.size() - 17] + 1);
  return bytes;
}

TEST(BoundedPlist, HostileInputTable) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string error;  // empty: parses
  };
  // Boundary rows come in pairs. The array counts as a value itself, so 199999 shared trues make
  // exactly 200000 values and pass, and one more is refused. Nesting works the same way: 127
  // arrays are within 128 levels and 128 arrays are not. The data bomb would expand to 1024 *
  // 537824 = 550731776 bytes against a limit of 33554432. In the rows with a crafted key, "object
  // 1" in the error is that key.
  const Row rows[] = {
      // Expansion: shared references count at every use.
      {"value bomb (138 bytes, 7.5 million values)", testing::ValueBomb(), kTooMany},
      {"data bomb (1 KiB shared 537824 times)", testing::DataBomb(),
       "The property list expands to more than 33554432 bytes of text and data."},
      {"shared values at the limit", SharedTrues(199'999), ""},
      {"shared values one past the limit", SharedTrues(200'000), kTooMany},
      {"XML values at the limit", XmlTrues(199'999), ""},
      {"XML values one past the limit", XmlTrues(200'000), kTooMany},
      // Nesting: the stack of the parser and of freeing the tree.
      {"XML 200000 levels", testing::NestedXmlArrays(200'000), kTooDeep},
      {"binary 200000 levels", testing::NestedBinaryArrays(200'000), kTooDeep},
      {"XML at the depth limit", testing::NestedXmlArrays(127), ""},
      {"XML one level past", testing::NestedXmlArrays(128), kTooDeep},
      {"binary at the depth limit", testing::NestedBinaryArrays(127), ""},
      {"binary one level past", testing::NestedBinaryArrays(128), kTooDeep},
      {"reference cycle", SelfContainingArray(),
       "The binary property list has a reference cycle (object 0)."},
      // Keys the library would abort on or truncate.
      {"UTF-16 key with NUL", testing::DictWithUtf16Key({'A', 0, 'B'}),
       "The binary property list has a string with a NUL character (object 1)."},
      {"ASCII key with NUL", DictWithKeyObject(BinaryPlistBuilder::Ascii(std::string("A\0B", 3))),
       "The binary property list has a string with a NUL character (object 1)."},
      {"lone lead surrogate", testing::DictWithUtf16Key({0xD800}),
       "The binary property list has a string that is not valid UTF-16 (object 1)."},
      {"lone trail surrogate", testing::DictWithUtf16Key({0xDC00, 'A'}),
       "The binary property list has a string that is not valid UTF-16 (object 1)."},
      {"lead surrogate at the end", testing::DictWithUtf16Key({'A', 0xD83D}),
       "The binary property list has a string that is not valid UTF-16 (object 1)."},
      {"surrogate pair", testing::DictWithUtf16Key({0xD83D, 0xDE00}), ""},
      // A raw NUL in XML text: the library cut "A\0B" to "A" and kept the length.
      {"XML string with NUL", XmlPlist("<string>A\0B</string>"s),
       "The XML property list has a NUL character."},
      {"XML key with NUL", XmlPlist("<dict><key>A\0B</key><true/></dict>"s),
       "The XML property list has a NUL character."},
      {"XML comment with NUL", XmlPlist("<!-- \0 --><true/>"s),
       "The XML property list has a NUL character."},
      {"key that is not a string", DictWithKeyObject(BinaryPlistBuilder::True()),
       "The binary property list has a dictionary key that is not a string (object 1)."},
      // A damaged table.
      {"reference past the objects", ArrayNaming(7),
       "The binary property list is damaged: a reference names object 7 of 2."},
      {"trailer claims more objects", OverclaimingTrailer(),
       "The binary property list is damaged: its trailer does not describe its object table."},
      {"larger than 8 MiB", std::string(8 * 1024 * 1024 + 1, ' '),
       "The property list is larger than 8388608 bytes."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlistPtr root;
    PlistFormat format = PlistFormat::kXml;
    std::string error;
    bool ok = ParseBoundedPlist(reinterpret_cast<const uint8_t*>(row.bytes.data()),
                                row.bytes.size(), kDefaultPlistLimits, root, format, error);
    // The expected error doubles as the expected result: an empty text means the list parses.
    EXPECT_EQ(ok, row.error.empty()) << error;
    EXPECT_EQ(error, row.error);
    // A refused list must not hand back a partly built tree, and an accepted one must hand back a
    // root.
    EXPECT_EQ(root != nullptr, ok);
  }
}

TEST(BoundedPlist, SurrogatePairKeyArrivesAsUtf8) {
  // 0xD83D and 0xDE00 combine to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, which is the four bytes
  // F0 9F 98 80 in UTF-8. The lookup below finds the value only if the pair was joined into one
  // character instead of being converted half by half.
  std::string bytes = testing::DictWithUtf16Key({0xD83D, 0xDE00});
  auto read = ParsePlist(bytes);
  ASSERT_EQ(read.status, PlistReadStatus::kOk) << read.description;
  EXPECT_EQ(read.format, PlistFormat::kBinary);
  EXPECT_EQ(DictString(read.root.get(), "\xF0\x9F\x98\x80"), "x");
}

TEST(BoundedPlist, CallerLimitsApply) {
  // In order: bytes of input, levels, values, and bytes of text and data. The errors expected
  // below show which number belongs to which limit.
  const PlistLimits tight = {64, 2, 3, 4};
  struct Row {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // Each row goes just past one limit: 65 bytes of input against 64, two arrays that count as more
  // than 2 levels, and an array with three trues, which is 4 values against 3. The key "long" uses
  // up the 4 bytes of text by itself, so the rest of the dictionary tips it over.
  const Row rows[] = {
      {"size", std::string(65, ' '), "The property list is larger than 64 bytes."},
      {"depth", testing::NestedBinaryArrays(2),
       "The property list nests deeper than 2 levels."},
      {"values", SharedTrues(3), "The property list expands to more than 3 values."},
      {"text", DictWithKeyObject(BinaryPlistBuilder::Ascii("long")),
       "The property list expands to more than 4 bytes of text and data."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ParsePlist(row.bytes, tight).description, row.error);
  }
}

// Every reader of a package's plist goes through the bounds: the file reader
// and the bundle's Info.plist, which the installer reads in process.
TEST(BoundedPlist, FileAndBundleReadersRefuseBombs) {
  testing::TempDir dir;
  testing::WriteFile(dir / "Bomb.app/Contents/Info.plist", testing::ValueBomb());
  auto read = ReadPlistFile(dir / "Bomb.app/Contents/Info.plist");
  EXPECT_EQ(read.status, PlistReadStatus::kMalformed);
  EXPECT_EQ(read.description, kTooMany);

  // A refused Info.plist does not stop the bundle from opening; it only leaves the identifier
  // without a value, so a caller has to handle a bundle that has none.
  auto bundle = Bundle::bundleWithPath(dir / "Bomb.app");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->bundleIdentifier(), std::nullopt);

  // 9 MiB of spaces is over the default limit of 8 MiB. The size is reported as the reason, and
  // the status is the same kMalformed as for a bad list, so callers tell the two apart by the
  // description.
  testing::WriteFile(dir / "big.plist", std::string(9u * 1024 * 1024, ' '));
  read = ReadPlistFile(dir / "big.plist");
  EXPECT_EQ(read.status, PlistReadStatus::kMalformed);
  EXPECT_EQ(read.description, "The property list is larger than 8388608 bytes.");
}

}  // namespace
}  // namespace zarvek::installer::platform
