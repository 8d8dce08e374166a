#include "platform/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/runtime_settings.h"
#include "temp_dir.h"

namespace zarvek::installer {
namespace {

namespace fs = std::filesystem;

// Restores TMPDIR and the runtime settings that a test changed.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = std::getenv("TMPDIR")) savedTmpdir_ = value;
  }
  void TearDown() override {
    if (savedTmpdir_) {
      ::setenv("TMPDIR", savedTmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    platform::SetRuntimeSettings({});
  }
  static void UseTempDir(const std::string& path) {
    platform::RuntimeSettings settings;
    settings.tempDir = path;
    platform::SetRuntimeSettings(settings);
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  std::optional<std::string> savedTmpdir_;
};

TEST_F(TempDirTest, ChoosesTheTemporaryDirectory) {
  const std::string perUser = "/tmp/zarvek-" + std::to_string(::geteuid());
  struct Case {
    const char* name;
    const char* setting;  // RuntimeSettings::tempDir
    const char* tmpdir;   // nullptr: unset
    std::string expected;
  };
  const Case cases[] = {
      {"setting wins over TMPDIR", "/srv/scratch/", "/var/tmp", "/srv/scratch"},
      {"TMPDIR without its trailing slashes", "", "/var/tmp//", "/var/tmp"},
      {"relative TMPDIR is not trusted", "", "tmp", perUser},
      {"empty TMPDIR", "", "", perUser},
      {"no TMPDIR", "", nullptr, perUser},
      {"root folder", "/", nullptr, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseTempDir(c.setting);
    if (c.tmpdir) {
      ::setenv("TMPDIR", c.tmpdir, 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(platform::TemporaryDirectory(), c.expected);
    const std::string joiner = c.expected == "/" ? "" : "/";
    EXPECT_EQ(platform::InstallerTempFolder(), c.expected + joiner + "ZarvekInstaller");
  }
}

TEST_F(TempDirTest, EnsureMakesOrRefusesTheInstallerFolder) {
  struct Case {
    const char* name;
    // Prepares <base>/ZarvekInstaller; false skips the row (needs root).
    bool (*prepare)(const std::string& base, const std::string& outside);
    bool ok;
    const char* errorPart;
  };
  const Case cases[] = {
      {"missing, with missing parents", [](const std::string&, const std::string&) { return true; },
       true, ""},
      {"own folder, too open, is tightened",
       [](const std::string& base, const std::string&) {
         fs::create_directories(base + "/ZarvekInstaller");
         return ::chmod((base + "/ZarvekInstaller").c_str(), 0777) == 0;
       },
       true, ""},
      {"symbolic link to a folder",
       [](const std::string& base, const std::string& outside) {
         fs::create_directories(base);
         fs::create_symlink(outside, base + "/ZarvekInstaller");
         return true;
       },
       false, "Temporary folder is a symbolic link: "},
      {"dangling symbolic link",
       [](const std::string& base, const std::string& outside) {
         fs::create_directories(base);
         fs::create_symlink(outside + "/nowhere", base + "/ZarvekInstaller");
         return true;
       },
       false, "Temporary folder is a symbolic link: "},
      {"folder of another user",
       [](const std::string& base, const std::string&) {
         fs::create_directories(base + "/ZarvekInstaller");
         return ::chown((base + "/ZarvekInstaller").c_str(), ::geteuid() + 4242, 0) == 0;
       },
       false, "Temporary folder belongs to another user: "},
      {"a file in the way",
       [](const std::string& base, const std::string&) {
         fs::create_directories(base);
         std::ofstream(base + "/ZarvekInstaller") << "x";
         return true;
       },
       false, "Temporary folder is not a directory: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    const std::string base = root.path() + "/a/b";
    const std::string outside = root.path() + "/elsewhere";
    fs::create_directories(outside);
    ::chmod(outside.c_str(), 0755);
    if (!c.prepare(base, outside)) {
      // Handing a folder to another user needs root, which CI has.
      if (::geteuid() == 0) ADD_FAILURE() << "cannot prepare the row";
      continue;
    }
    UseTempDir(base);
    std::string error = "untouched";
    EXPECT_EQ(platform::EnsureInstallerTempFolder(error), c.ok);
    const std::string folder = base + "/ZarvekInstaller";
    if (c.ok) {
      EXPECT_EQ(error, "untouched");
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
      EXPECT_EQ(ModeOf(folder), 0700u);
    } else {
      EXPECT_EQ(error, c.errorPart + folder);
    }
    // A refused link's target is never changed.
    EXPECT_EQ(ModeOf(outside), 0755u);
  }
}

}  // namespace
}  // namespace zarvek::installer
