// What a killed run left in the installer's temporary folder is removed by
// the next run: exactly the entries it listed, never anything else.
#include "platform/run_leftovers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/runtime_settings.h"
#include "platform/temp_dir.h"
#include "temp_dir.h"

namespace zarvek::installer {
namespace {

namespace fs = std::filesystem;

class RunLeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::RuntimeSettings settings;
    settings.tempDir = root_.path() + "/tmp";
    platform::SetRuntimeSettings(settings);
    std::string error;
    ASSERT_TRUE(platform::EnsureInstallerTempFolder(error)) << error;
    folder_ = platform::InstallerTempFolder();
  }
  void TearDown() override { platform::SetRuntimeSettings({}); }

  // A run that lists and makes a package, a trace and an extraction folder
  // with a file inside, as the download and the install step do.
  void MakeRunEntries() {
    platform::NoteRunEntry(folder_ + "/Zarvek.zip");
    std::ofstream(folder_ + "/Zarvek.zip") << "package";
    platform::NoteRunEntry(folder_ + "/insDowCurlDebug_1700000000_0.txt");
    std::ofstream(folder_ + "/insDowCurlDebug_1700000000_0.txt") << "trace";
    platform::NoteRunEntry(folder_ + "/extract_1700000001");
    fs::create_directories(folder_ + "/extract_1700000001/Zarvek.app/Contents");
    std::ofstream(folder_ + "/extract_1700000001/Zarvek.app/Contents/Info.plist") << "plist";
  }

  testing::TempDir root_;
  std::string folder_;
};

TEST_F(RunLeftoversTest, NextStartRemovesWhatAKilledRunListed) {
  MakeRunEntries();
  fs::create_directories(folder_ + "/extract_other");  // not listed: someone else's
  std::ofstream(folder_ + "/notes.txt") << "kept";

  platform::RemoveEntriesOfUnfinishedRun();

  EXPECT_FALSE(fs::exists(folder_ + "/Zarvek.zip"));
  EXPECT_FALSE(fs::exists(folder_ + "/insDowCurlDebug_1700000000_0.txt"));
  EXPECT_FALSE(fs::exists(folder_ + "/extract_1700000001"));
  EXPECT_TRUE(fs::is_directory(folder_ + "/extract_other"));
  EXPECT_TRUE(fs::exists(folder_ + "/notes.txt"));
  // The list went with its entries: a second start touches nothing.
  std::ofstream(folder_ + "/Zarvek.zip") << "a new download";
  platform::RemoveEntriesOfUnfinishedRun();
  EXPECT_TRUE(fs::exists(folder_ + "/Zarvek.zip"));
}

TEST_F(RunLeftoversTest, ARunThatEndedKeepsItsFiles) {
  MakeRunEntries();
  platform::ForgetRunEntries();
  platform::RemoveEntriesOfUnfinishedRun();
  EXPECT_TRUE(fs::exists(folder_ + "/Zarvek.zip"));
  EXPECT_TRUE(fs::exists(folder_ + "/extract_1700000001/Zarvek.app/Contents/Info.plist"));
}

// A listed name that became a link is removed as a link: what it leads to
// stays. Paths outside the folder and names that climb are never listed.
TEST_F(RunLeftoversTest, NothingOutsideTheFolderIsTouched) {
  const std::string outside = root_.path() + "/outside";
  fs::create_directories(outside + "/inner");
  std::ofstream(outside + "/inner/file") << "keep";
  platform::NoteRunEntry(folder_ + "/extract_1");
  fs::create_directory_symlink(outside, folder_ + "/extract_1");
  platform::NoteRunEntry(outside + "/inner");
  platform::NoteRunEntry(folder_ + "/../outside");
  platform::NoteRunEntry(folder_ + "/sub/deeper");

  platform::RemoveEntriesOfUnfinishedRun();

  EXPECT_FALSE(fs::is_symlink(folder_ + "/extract_1"));
  EXPECT_TRUE(fs::exists(outside + "/inner/file"));
}

}  // namespace
}  // namespace zarvek::installer
