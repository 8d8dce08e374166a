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
  // Every test names its own fallback root, so no row reaches /tmp.
  static void UseTempDir(const std::string& path, const std::string& fallbackRoot) {
    platform::RuntimeSettings settings;
    settings.tempDir = path;
    settings.perUserTempRoot = fallbackRoot;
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
  testing::TempDir root;
  const std::string user = "zarvek-" + std::to_string(::geteuid());
  struct Case {
    const char* name;
    const char* setting;  // RuntimeSettings::tempDir
    const char* tmpdir;   // nullptr: unset
    std::string fallbackRoot;  // RuntimeSettings::perUserTempRoot
    std::string expected;
  };
  const Case cases[] = {
      {"setting wins over TMPDIR", "/srv/scratch/", "/var/tmp", root.path(), "/srv/scratch"},
      {"TMPDIR without its trailing slashes", "", "/var/tmp//", root.path(), "/var/tmp"},
      {"relative TMPDIR is not trusted", "", "tmp", root.path(), root / user},
      {"empty TMPDIR", "", "", root.path(), root / user},
      {"no TMPDIR", "", nullptr, root.path(), root / user},
      {"fallback root without its trailing slash", "", nullptr, root.path() + "/", root / user},
      {"fallback root is the root folder", "", nullptr, "/", "/" + user},
      {"default fallback root", "", nullptr, "", "/tmp/" + user},
      {"root folder", "/", nullptr, root.path(), "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseTempDir(c.setting, c.fallbackRoot);
    if (c.tmpdir) {
      ::setenv("TMPDIR", c.tmpdir, 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(platform::TemporaryDirectory(), c.expected);
    const std::string joiner = c.expected == "/" ? "" : "/";
    EXPECT_EQ(platform::InstallerTempFolder(), c.expected + joiner + "ZarvekInstaller");
  }
  EXPECT_TRUE(fs::is_empty(root.path()));  // only names are composed
}

// Prepares the folder a row is about; false skips the row (needs root).
using Prepare = bool (*)(const std::string& folder, const std::string& outside);

struct EnsureCase {
  const char* name;
  Prepare prepare;
  bool ok;
  const char* errorPart;  // followed by the folder's path
};

const EnsureCase kEnsureCases[] = {
    {"missing, with missing parents", [](const std::string&, const std::string&) { return true; },
     true, ""},
    {"own folder, too open, is tightened",
     [](const std::string& folder, const std::string&) {
       fs::create_directories(folder);
       return ::chmod(folder.c_str(), 0777) == 0;
     },
     true, ""},
    {"symbolic link to a folder",
     [](const std::string& folder, const std::string& outside) {
       fs::create_directories(fs::path(folder).parent_path());
       fs::create_symlink(outside, folder);
       return true;
     },
     false, "Temporary folder is a symbolic link: "},
    {"dangling symbolic link",
     [](const std::string& folder, const std::string& outside) {
       fs::create_directories(fs::path(folder).parent_path());
       fs::create_symlink(outside + "/nowhere", folder);
       return true;
     },
     false, "Temporary folder is a symbolic link: "},
    {"folder of another user",
     [](const std::string& folder, const std::string&) {
       fs::create_directories(folder);
       return ::chown(folder.c_str(), ::geteuid() + 4242, 0) == 0;
     },
     false, "Temporary folder belongs to another user: "},
    {"a file in the way",
     [](const std::string& folder, const std::string&) {
       fs::create_directories(fs::path(folder).parent_path());
       std::ofstream(folder) << "x";
       return true;
     },
     false, "Temporary folder is not a directory: "},
};

// The table runs on each folder EnsureInstallerTempFolder checks: the
// installer's folder in a configured temporary directory, and, with neither
// setting nor TMPDIR, the per-user fallback folder and the installer's
// folder inside it.
TEST_F(TempDirTest, EnsureMakesOrRefusesTheInstallerFolder) {
  const std::string user = "zarvek-" + std::to_string(::geteuid());
  struct Place {
    const char* name;
    bool fallback;
    const char* checked;  // the folder the row prepares, below the base
  };
  const Place places[] = {
      {"configured folder", false, "ZarvekInstaller"},
      {"per-user fallback folder", true, ""},
      {"installer folder in the fallback", true, "ZarvekInstaller"},
  };
  for (const Place& place : places) {
    for (const EnsureCase& c : kEnsureCases) {
      SCOPED_TRACE(std::string(place.name) + ": " + c.name);
      testing::TempDir root;
      const std::string base = place.fallback ? root / ("a/b/" + user) : root / "a/b";
      const std::string folder = *place.checked ? base + "/" + place.checked : base;
      const std::string outside = root / "elsewhere";
      fs::create_directories(outside);
      ::chmod(outside.c_str(), 0755);
      if (!c.prepare(folder, outside)) {
        // Handing a folder to another user needs root, which CI has.
        if (::geteuid() == 0) ADD_FAILURE() << "cannot prepare the row";
        continue;
      }
      if (place.fallback) {
        UseTempDir("", root / "a/b");
        ::unsetenv("TMPDIR");
      } else {
        UseTempDir(base, root / "unused");
      }
      std::string error = "untouched";
      EXPECT_EQ(platform::EnsureInstallerTempFolder(error), c.ok);
      if (c.ok) {
        EXPECT_EQ(error, "untouched");
        for (const std::string& made : {base, base + "/ZarvekInstaller"}) {
          EXPECT_TRUE(fs::is_directory(fs::symlink_status(made))) << made;
          if (place.fallback || made != base) EXPECT_EQ(ModeOf(made), 0700u) << made;
        }
      } else {
        EXPECT_EQ(error, c.errorPart + folder);
      }
      // A refused link's target is neither changed nor written into.
      EXPECT_EQ(ModeOf(outside), 0755u);
      EXPECT_TRUE(fs::is_empty(outside));
      EXPECT_FALSE(fs::exists(root / "unused"));
    }
  }
}

}  // namespace
}  // namespace zarvek::installer
