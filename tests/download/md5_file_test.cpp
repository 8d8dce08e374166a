/*
 * Checks MD5 hashing of a whole file, hashing in pieces, and the case-blind comparison of hex
 * digests. The file and piecewise tests compare with fixed digests, so an error shared by both
 * paths can't hide. Failure shows as an empty string, both for an absent file and for a hasher
 * already finished.
 */
#include "download/md5_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "md5_vectors.h"
#include "temp_dir.h"

namespace zarvek::installer {
namespace {

TEST(Md5HexOfFileTest, KnownAnswersOfRfc1321) {
  // A local vector, so the long case can join it: 1000000 bytes are 122 full blocks and 576 bytes
  // more.
  std::vector<testing::Md5Vector> cases = testing::Rfc1321Vectors();
  // A million "a": many 8192-byte blocks and a short last one.
  cases.push_back({std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"});
  testing::TempDir folder;
  for (const auto& c : cases) {
    SCOPED_TRACE("input of " + std::to_string(c.input.size()) + " bytes");
    const std::string path = folder.path() + "/input.bin";
    testing::WriteFile(path, c.input);
    EXPECT_EQ(Md5HexOfFile(path), c.md5);
  }
}

TEST(Md5HexOfFileTest, MissingFileGivesEmptyText) {
  testing::TempDir folder;
  EXPECT_EQ(Md5HexOfFile(folder.path() + "/absent.bin"), "");
}

TEST(Md5HasherTest, BlocksGiveTheDigestOfTheWhole) {
  Md5Hasher hasher;
  const std::string text = "message digest";
  // Fourteen one-byte updates, so state must carry over between calls.
  for (char c : text) ASSERT_TRUE(hasher.Update(&c, 1));
  EXPECT_EQ(hasher.FinishHex(), "f96b697d7cb7938d525a2f31aaf161d0");
  // Spent: a second result is refused rather than made up.
  EXPECT_EQ(hasher.FinishHex(), "");
}

TEST(Md5EqualsIgnoreCaseTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // The last two rows differ only in bit 0x20 (0x40 and 0x60, 0x84 and 0xa4), so folding by that
  // bit alone would wrongly match them.
  const Case cases[] = {
      {"", "", true},
      {"d41d8cd98f00b204e9800998ecf8427e", "d41d8cd98f00b204e9800998ecf8427e", true},
      {"d41d8cd98f00b204e9800998ecf8427e", "D41D8CD98F00B204E9800998ECF8427E", true},
      {"D41d8Cd98f00B204e9800998eCf8427E", "d41D8cD98F00b204E9800998EcF8427e", true},
      {"d41d8cd98f00b204e9800998ecf8427e", "d41d8cd98f00b204e9800998ecf8427f", false},
      {"d41d8cd98f00b204e9800998ecf8427e", "d41d8cd98f00b204e9800998ecf8427", false},
      {"", "0", false},
      // Only ASCII letters fold: '@' and '`' sit next to 'A' and 'a'.
      {"@", "`", false},
      {"\xc3\x84", "\xc3\xa4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(Md5EqualsIgnoreCase(c.a, c.b), c.equal);
    // Swapped too, so the shorter text comes on either side.
    EXPECT_EQ(Md5EqualsIgnoreCase(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace zarvek::installer
