/*
 * Exercises reading and writing property lists through files on disk and, for truncated input,
 * through ParsePlist on bytes in memory. Reads are judged by their status first: kOk comes with a
 * root to query, while a refusal of malformed data must carry a description. The sample and
 * reproducer folders come from ZARVEK_TEST_DATA_DIR, and the other inputs are made in a temporary
 * folder per test or per format.
 */
#include "platform/plist_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "legacy_bundle_files.h"
#include "plist_builder.h"
#include "temp_dir.h"

namespace zarvek::installer::platform {
namespace {

namespace fs = std::filesystem;
const std::string kTestData = ZARVEK_TEST_DATA_DIR;

TEST(ReadPlistFile, OldApplicationInfoPlistAndKeyedArchive) {
  testing::TempDir dir;
  testing::WriteFile(dir / "Info.plist", testing::LegacyInfoPlist());
  auto read = ReadPlistFile(dir / "Info.plist");
  ASSERT_EQ(read.status, PlistReadStatus::kOk) << read.description;
  EXPECT_EQ(read.format, PlistFormat::kXml);
  EXPECT_EQ(DictString(read.root.get(), "CFBundleShortVersionString"), "Sample 1.5");
  EXPECT_EQ(DictString(read.root.get(), "CFBundleDevelopmentRegion"), "English");
  // A key the dictionary lacks gives nullopt, not an empty string.
  EXPECT_EQ(DictString(read.root.get(), "CFBundleIdentifier"), std::nullopt);

  testing::WriteFile(dir / "keyedobjects.nib", testing::KeyedArchiveBinaryPlist());
  read = ReadPlistFile(dir / "keyedobjects.nib");
  ASSERT_EQ(read.status, PlistReadStatus::kOk) << read.description;
  EXPECT_EQ(read.format, PlistFormat::kBinary);
  EXPECT_EQ(DictString(read.root.get(), "$archiver"), "NSKeyedArchiver");
  EXPECT_EQ(DictString(read.root.get(), "$top"), std::nullopt) << "a dictionary, not a string";
}

TEST(ReadPlistFile, LibraryTestDataParsesOrIsRefused) {
  // Every sample of the plist library's own tests: each either parses or is
  // refused with a description; none crashes. Formats this reader does not
  // take (JSON, OpenStep text) are refused.
  int parsed = 0;
  for (const auto& entry : fs::directory_iterator(kTestData + "/libplist/test-data")) {
    auto read = ReadPlistFile(entry.path().string());
    if (read.status == PlistReadStatus::kOk) {
      ++parsed;
      EXPECT_TRUE(read.root) << entry.path();
    } else {
      EXPECT_EQ(read.status, PlistReadStatus::kMalformed) << entry.path();
      EXPECT_FALSE(read.description.empty()) << entry.path();
    }
  }
  // The loop accepts refusals, so without this floor a reader that refused all the samples would
  // pass.
  EXPECT_GT(parsed, 30);
}

TEST(ReadPlistFile, FuzzReproducersNeverCrash) {
  for (const char* folder : {"bplist-crashes", "bplist-leaks", "xplist-crashes", "xplist-leaks",
                             "oplist-crashes", "oplist-leaks"}) {
    for (const auto& entry : fs::directory_iterator(kTestData + "/libplist/fuzz/" + folder)) {
      auto read = ReadPlistFile(entry.path().string());
      // Either outcome is accepted for a reproducer; reaching the next one without a crash is the
      // main check, and a refusal must still say why.
      if (read.status != PlistReadStatus::kOk) {
        EXPECT_FALSE(read.description.empty()) << entry.path();
      }
    }
  }
}

TEST(ReadPlistFile, EveryTruncationOfABinaryPlistIsRefused) {
  testing::TempDir dir;
  testing::WriteDictPlist(dir / "full.plist",
                          {{"DownloadHost", std::string("https://x")}, {"n", int64_t{5}}},
                          PlistFormat::kBinary);
  std::string bytes = testing::ReadFile(dir / "full.plist");
  // Lengths run from 0, the empty input, to one byte short of the full file. The intact bytes are
  // parsed after the loop to show that the cuts alone cause the refusals.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    auto read = ParsePlist(bytes.substr(0, length));
    EXPECT_EQ(read.status, PlistReadStatus::kMalformed) << "length " << length;
  }
  EXPECT_EQ(ParsePlist(bytes).status, PlistReadStatus::kOk);
}

TEST(ReadPlistFile, TellsMissingFromUnreadableFromMalformed) {
  testing::TempDir dir;
  testing::WriteFile(dir / "bad.plist", "hello");
  struct Row {
    std::string path;
    PlistReadStatus status;
  };
  // A path below a regular file fails with ENOTDIR and still counts as not found. A folder exists
  // but cannot be read as a file, and /proc/self/mem opens but fails on reading, since nothing is
  // mapped at address 0.
  const Row rows[] = {
      {dir / "absent.plist", PlistReadStatus::kNotFound},
      {dir / "bad.plist/below", PlistReadStatus::kNotFound},
      {dir.path(), PlistReadStatus::kUnreadable},
      {"/proc/self/mem", PlistReadStatus::kUnreadable},
      {dir / "bad.plist", PlistReadStatus::kMalformed},
  };
  for (const Row& row : rows) EXPECT_EQ(ReadPlistFile(row.path).status, row.status) << row.path;
}

TEST(WritePlistFile, KeepsFormatAndMode) {
  for (PlistFormat format : {PlistFormat::kXml, PlistFormat::kBinary}) {
    // A new folder for each format keeps the count of one entry at the end valid.
    testing::TempDir dir;
    std::string path = dir / "Info.plist";
    testing::WriteFile(path, "old");
    // Mode 0640 is unlike the 0644 or 0600 a newly created file usually gets, so a write that
    // replaces the file without carrying the mode over shows up.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto dict = testing::MakeDict({{"ZarvekChannel", std::string("beta")}});
    std::string error;
    ASSERT_TRUE(WritePlistFile(path, static_cast<plist_t>(dict.get()), format, error)) << error;
    auto read = ReadPlistFile(path);
    ASSERT_EQ(read.status, PlistReadStatus::kOk);
    EXPECT_EQ(read.format, format);
    EXPECT_EQ(DictString(read.root.get(), "ZarvekChannel"), "beta");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // No temporary sibling is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace zarvek::installer::platform
