#include "install/bundle_steps.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <string>

#include "install_test_support.h"

namespace zarvek::installer {
namespace {

namespace fs = std::filesystem;
using testing::BundleLayout;
using testing::MakeBundle;
using testing::TempDir;
using testing::WriteFile;

TEST(FindAppBundle, Table) {
  struct Row {
    const char* name;
    std::function<void(const std::string& root)> build;
    const char* expected;  // relative to root; empty: nothing found
  };
  const Row rows[] = {
      {"named bundle wins over the walk",
       [](const std::string& r) {
         fs::create_directories(r + "/a/Other.app");
         fs::create_directories(r + "/Zarvek.app/Contents");
       },
       "Zarvek.app"},
      {"a named file is not a bundle",
       [](const std::string& r) { WriteFile(r + "/Zarvek.app", "file"); }, ""},
      {"a named link to a folder inside is not a bundle; the walk goes on",
       [](const std::string& r) {
         fs::create_directories(r + "/real");
         fs::create_directory_symlink("real", r + "/Zarvek.app");
         fs::create_directories(r + "/w/Walked.app");
       },
       "w/Walked.app"},
      {"walk finds a bundle of another name",
       [](const std::string& r) { fs::create_directories(r + "/x/y/Other.app/Contents"); },
       "x/y/Other.app"},
      {"nested bundles are not reached",
       [](const std::string& r) {
         fs::create_directories(r + "/Outer.app/Contents/Helpers/Inner.app");
       },
       "Outer.app"},
      {"a dangling named link does not count",
       [](const std::string& r) {
         fs::create_symlink("nowhere", r + "/Zarvek.app");
         fs::create_directories(r + "/b/Found.app");
       },
       "b/Found.app"},
      {"'.app' alone has no extension",
       [](const std::string& r) { fs::create_directories(r + "/.app"); }, ""},
      {"extension is case-sensitive",
       [](const std::string& r) { fs::create_directories(r + "/Thing.APP"); }, ""},
      {"a file named *.app is not a bundle",
       [](const std::string& r) { WriteFile(r + "/d/File.app", "x"); }, ""},
      {"a link named *.app to a folder is not a bundle",
       [](const std::string& r) {
         fs::create_directories(r + "/store/Real");
         fs::create_directory_symlink("store/Real", r + "/Linked.app");
       },
       ""},
      {"linked folders are not entered",
       [](const std::string& r) {
         fs::create_directories(r + "/../outside-" + fs::path(r).filename().string() +
                                "/Hidden.app");
         fs::create_directory_symlink("../outside-" + fs::path(r).filename().string(),
                                      r + "/link");
       },
       ""},
      {"empty folder", [](const std::string&) {}, ""},
  };
  for (const Row& row : rows) {
    TempDir dir;
    std::string root = dir / "root";
    fs::create_directories(root);
    row.build(root);
    std::string expected = row.expected[0] ? root + "/" + row.expected : "";
    EXPECT_EQ(FindAppBundle(root, "Zarvek.app"), expected) << row.name;
  }
}

TEST(FindAppBundle, MissingRootFindsNothing) {
  EXPECT_EQ(FindAppBundle("/nonexistent/zarvek-root", "Zarvek.app"), "");
}

// The attach output read as the property list it is, whatever its layout:
// entities decoded, the first entity with a mount-point taken.
TEST(ParseMountPoint, Table) {
  auto plist = [](const std::string& entities) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>"
           "<key>system-entities</key><array>" + entities + "</array></dict></plist>\n";
  };
  auto entity = [](const std::string& mountPoint) {
    return "<dict><key>content-hint</key><string>Apple_HFS</string>"
           "<key>mount-point</key>" + mountPoint + "</dict>";
  };
  const std::string scheme =
      "<dict><key>content-hint</key><string>Apple_partition_scheme</string></dict>";
  struct Row {
    std::string output;
    bool ok;
    std::string result;  // the mount point, or the error
  };
  const Row rows[] = {
      {plist(entity("<string>/Volumes/Zarvek 1.0</string>") +
             entity("<string>/Volumes/Second</string>")),
       true, "/Volumes/Zarvek 1.0"},
      {plist(scheme + entity("<string>/Volumes/After Scheme</string>")), true,
       "/Volumes/After Scheme"},
      {plist(entity("<string>/Volumes/R&amp;D &lt;1&gt;</string>")), true, "/Volumes/R&D <1>"},
      {plist(entity("<string>/Volumes/R&#38;D</string>")), true, "/Volumes/R&D"},
      {plist(entity("<string> spaced </string>")), true, " spaced "},
      {plist(""), false, "DMG mount point not found."},
      {plist(scheme), false, "DMG mount point not found."},
      {plist("<dict><key>Mount-Point</key><string>/x</string></dict>"), false,
       "DMG mount point not found."},
      {"<?xml version=\"1.0\"?><plist version=\"1.0\"><array>" + entity("<string>/x</string>") +
           "</array></plist>",
       false, "DMG mount point not found."},
      {plist(entity("<integer>1</integer>")), false, "Failed to parse hdiutil plist output."},
      {plist(entity("<string>/Volumes/cut")), false, "Failed to parse hdiutil plist output."},
      {"<key>mount-point</key><string>/loose</string>", false, "DMG mount point not found."},
      {"", false, "Failed to parse hdiutil plist output."},
  };
  for (const Row& row : rows) {
    std::string mountPoint = "stale";
    std::string error;
    EXPECT_EQ(ParseMountPoint(row.output, mountPoint, error), row.ok) << row.output;
    EXPECT_EQ(row.ok ? mountPoint : error, row.result) << row.output;
  }
}

// The files of a tree with their contents, for before/after comparisons.
std::string Snapshot(const std::string& root) {
  std::string listing;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    listing += it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      listing += " -> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      listing += " = " + std::to_string(std::hash<std::string>{}(testing::ReadFile(it->path())));
    }
    listing += "\n";
  }
  return listing;
}

std::vector<std::string> Leftovers(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.find(".zarvek-") != std::string::npos) names.push_back(name);
  }
  return names;
}

class CopyAppBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BundleLayout source;
    source.identifier = "com.example.new";
    source.payloadBytes = 3 << 20;
    MakeBundle(dir_ / "New.app", source);
    fs::create_directories(dir_ / "Applications");
    BundleLayout old;
    old.identifier = "com.example.old";
    MakeBundle(target(), old);
    WriteFile(target() + "/Contents/Resources/old-only.txt", "old");
    oldSnapshot_ = Snapshot(target());
  }
  std::string target() const { return dir_ / "Applications/Zarvek.app"; }

  TempDir dir_;
  std::string oldSnapshot_;
};

TEST_F(CopyAppBundleTest, ReplacesTheOldBundleCompletely) {
  testing::SetUserXattr(dir_ / "New.app/Contents/MacOS/New", "user.com.apple.quarantine", "q");
  testing::SetUserXattr(dir_ / "New.app/Contents/MacOS/New", "user.keep", "k");
  std::string error;
  ASSERT_TRUE(CopyAppBundle(dir_ / "New.app", target(), error)) << error;
  EXPECT_EQ(Snapshot(target()), Snapshot(dir_ / "New.app"));
  EXPECT_FALSE(fs::exists(target() + "/Contents/Resources/old-only.txt"));
  EXPECT_TRUE(fs::is_symlink(target() + "/Contents/Frameworks/Engine.framework/Versions/Current"));
  EXPECT_EQ(testing::UserXattrsBelow(target()),
            std::vector<std::string>{"Contents/MacOS/New: user.keep"});
  EXPECT_TRUE(Leftovers(dir_ / "Applications").empty());
}

TEST_F(CopyAppBundleTest, CopiesIntoAMissingTarget) {
  fs::remove_all(target());
  std::string error;
  ASSERT_TRUE(CopyAppBundle(dir_ / "New.app", target(), error)) << error;
  EXPECT_EQ(Snapshot(target()), Snapshot(dir_ / "New.app"));
  EXPECT_TRUE(Leftovers(dir_ / "Applications").empty());
}

TEST_F(CopyAppBundleTest, MissingSourceKeepsTheOldBundle) {
  std::string error;
  EXPECT_FALSE(CopyAppBundle(dir_ / "Gone.app", target(), error));
  EXPECT_EQ(error.rfind("Failed to copy app bundle: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("Failed to copy app bundle: ").size());
  EXPECT_EQ(Snapshot(target()), oldSnapshot_);
  EXPECT_TRUE(Leftovers(dir_ / "Applications").empty());
}

// A copy that fails half-way (the file-size limit stands in for a full
// disk) must leave the installed bundle as it was.
TEST_F(CopyAppBundleTest, CopyFailingHalfWayKeepsTheOldBundle) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  std::string error;
  bool copied = CopyAppBundle(dir_ / "New.app", target(), error);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  EXPECT_FALSE(copied);
  EXPECT_NE(error.find("File too large"), std::string::npos) << error;
  EXPECT_EQ(error.rfind("Failed to copy app bundle: ", 0), 0u) << error;
  EXPECT_EQ(Snapshot(target()), oldSnapshot_);
  EXPECT_TRUE(Leftovers(dir_ / "Applications").empty());
}

TEST_F(CopyAppBundleTest, CleansLeftoversOfAnInterruptedRun) {
  std::string staging = StagingPrefix(target()) + "1-0";
  std::string displaced = DisplacedPrefix(target()) + "1-0";
  MakeBundle(staging, BundleLayout{});
  MakeBundle(displaced, BundleLayout{});
  std::string error;
  ASSERT_TRUE(CopyAppBundle(dir_ / "New.app", target(), error)) << error;
  EXPECT_EQ(Snapshot(target()), Snapshot(dir_ / "New.app"));
  EXPECT_TRUE(Leftovers(dir_ / "Applications").empty());
}

// Interrupted between moving the old bundle aside and moving the new one in:
// the next run puts the old one back before it tries again.
TEST_F(CopyAppBundleTest, RestoresADisplacedBundleWhenTheTargetIsMissing) {
  fs::rename(target(), DisplacedPrefix(target()) + "1-0");
  std::string error;
  EXPECT_FALSE(CopyAppBundle(dir_ / "Gone.app", target(), error));
  EXPECT_EQ(Snapshot(target()), oldSnapshot_);
  EXPECT_TRUE(Leftovers(dir_ / "Applications").empty());
}

}  // namespace
}  // namespace zarvek::installer
