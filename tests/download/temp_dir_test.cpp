#include "platform/temp_dir.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    RestoreTmpdir();
    platform::SetRuntimeSettings({});
  }
  void RestoreTmpdir() const {
    if (savedTmpdir_) {
      ::setenv("TMPDIR", savedTmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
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
// installer's folder in a temporary directory the user named (setting or
// TMPDIR), and, with neither, the per-user fallback folder and the
// installer's folder inside it. Only the per-user folder itself has a
// stand-in: a row refused there ends in a private folder beside it.
TEST_F(TempDirTest, EnsureMakesOrRefusesTheInstallerFolder) {
  const std::string user = "zarvek-" + std::to_string(::geteuid());
  enum class Route { kSetting, kTmpdir, kPerUser };
  struct Place {
    const char* name;
    Route route;
    const char* checked;  // the folder the row prepares, below the base
  };
  const Place places[] = {
      {"configured folder", Route::kSetting, "ZarvekInstaller"},
      {"TMPDIR folder", Route::kTmpdir, "ZarvekInstaller"},
      {"per-user fallback folder", Route::kPerUser, ""},
      {"installer folder in the fallback", Route::kPerUser, "ZarvekInstaller"},
  };
  for (const Place& place : places) {
    for (const EnsureCase& c : kEnsureCases) {
      SCOPED_TRACE(std::string(place.name) + ": " + c.name);
      testing::TempDir root;
      const bool fallback = place.route == Route::kPerUser;
      const std::string base = fallback ? root / ("a/b/" + user) : root / "a/b";
      const std::string folder = *place.checked ? base + "/" + place.checked : base;
      const std::string outside = root / "elsewhere";
      fs::create_directories(outside);
      ::chmod(outside.c_str(), 0755);
      if (!c.prepare(folder, outside)) {
        // Handing a folder to another user needs root, which CI has.
        if (::geteuid() == 0) ADD_FAILURE() << "cannot prepare the row";
        continue;
      }
      ::unsetenv("TMPDIR");
      if (place.route == Route::kSetting) UseTempDir(base, root / "unused");
      if (place.route == Route::kTmpdir) {
        UseTempDir("", root / "unused");
        ::setenv("TMPDIR", base.c_str(), 1);
      }
      if (fallback) UseTempDir("", root / "a/b");
      const bool standIn = fallback && !*place.checked && !c.ok;
      std::string error = "untouched";
      EXPECT_EQ(platform::EnsureInstallerTempFolder(error), c.ok || standIn);
      if (c.ok || standIn) {
        EXPECT_EQ(error, "untouched");
        const std::string used = platform::TemporaryDirectory();
        EXPECT_EQ(used == base, !standIn) << used;
        for (const std::string& made : {used, used + "/ZarvekInstaller"}) {
          EXPECT_TRUE(fs::is_directory(fs::symlink_status(made))) << made;
          if (fallback || made != used) {
            EXPECT_EQ(ModeOf(made), 0700u) << made;
          }
        }
      } else {
        EXPECT_EQ(error, c.errorPart + folder);
      }
      // A refused link's target is neither changed nor written into.
      EXPECT_EQ(ModeOf(outside), 0755u);
      EXPECT_TRUE(fs::is_empty(outside));
      EXPECT_FALSE(fs::exists(root / "unused"));
      RestoreTmpdir();  // the next row's folder is made there
    }
  }
}

// Everything lstat and a read show of an entry, for before/after checks.
std::string Describe(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  std::string text = std::to_string(info.st_mode) + " uid " + std::to_string(info.st_uid);
  if (S_ISLNK(info.st_mode)) return text + " -> " + fs::read_symlink(path).string();
  if (S_ISREG(info.st_mode)) return text + " = " + testing::ReadFile(path);
  if (!S_ISDIR(info.st_mode)) return text;
  for (const auto& entry : fs::directory_iterator(path)) text += " " + entry.path().string();
  return text;
}

// Makes a folder open to all as uid 65534, the way another local user would:
// in a child process that gives up root. False when it could not.
bool MakeFolderAsNobody(const std::string& path) {
  const char* name = path.c_str();
  const pid_t child = ::fork();
  if (child == 0) {
    const bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 &&
                    ::setuid(65534) == 0 && ::mkdir(name, 0700) == 0 && ::chmod(name, 0777) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The names in folder that start with prefix.
std::vector<std::string> NamesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// Another local user took the predictable per-user name first. The
// installer still gets a private folder of its own, made beside it, the
// same one for every call and thread of the process, and the taken name is
// left exactly as it was. The first call is made by several threads at once,
// either the name lookup or the folder check.
TEST_F(TempDirTest, ATakenPerUserFolderGetsAPrivateStandIn) {
  const std::string user = "zarvek-" + std::to_string(::geteuid());
  struct Squat {
    const char* name;
    std::function<bool(const std::string& path, const std::string& outside)> make;
  };
  const Squat squats[] = {
      {"folder of another user, open to all, made by that user",
       [](const std::string& path, const std::string&) { return MakeFolderAsNobody(path); }},
      {"folder of another user, private to them",
       [](const std::string& path, const std::string&) {
         return ::mkdir(path.c_str(), 0700) == 0 && ::chown(path.c_str(), 65534, 65534) == 0;
       }},
      {"symbolic link to a folder of this user",
       [](const std::string& path, const std::string& outside) {
         fs::create_directory_symlink(outside, path);
         return true;
       }},
      {"dangling symbolic link",
       [](const std::string& path, const std::string& outside) {
         fs::create_symlink(outside + "/nowhere", path);
         return true;
       }},
      {"plain file",
       [](const std::string& path, const std::string&) {
         testing::WriteFile(path, "squatter", 0644);
         return true;
       }},
  };
  enum class FirstCall { kTemporaryDirectory, kEnsure };
  constexpr int kThreads = 4;
  for (const Squat& squat : squats) {
    for (const FirstCall first : {FirstCall::kTemporaryDirectory, FirstCall::kEnsure}) {
      SCOPED_TRACE(std::string(squat.name) +
                   (first == FirstCall::kEnsure ? ", folder check first" : ", lookup first"));
      testing::TempDir dir;
      // Shared like /tmp, and reachable by the other user.
      ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
      const std::string root = dir / "shared";
      fs::create_directories(root);
      ASSERT_EQ(::chmod(root.c_str(), 01777), 0);
      const std::string outside = dir / "elsewhere";
      testing::WriteFile(outside + "/keep", "keep");
      ::chmod(outside.c_str(), 0755);
      const std::string predictable = root + "/" + user;
      if (!squat.make(predictable, outside)) {
        // Acting as another user needs root, which CI has.
        if (::geteuid() == 0) ADD_FAILURE() << "cannot prepare the row";
        continue;
      }
      const std::string squatted = Describe(predictable);
      const std::string outsideBefore = Describe(outside) + Describe(outside + "/keep");
      UseTempDir("", root);
      ::unsetenv("TMPDIR");

      std::latch start(kThreads);
      std::vector<std::string> seen(kThreads);
      std::vector<std::string> errors(kThreads);
      std::vector<std::thread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          if (first == FirstCall::kTemporaryDirectory) seen[i] = platform::TemporaryDirectory();
          if (!platform::EnsureInstallerTempFolder(errors[i])) errors[i] += " (refused)";
          if (first == FirstCall::kEnsure) seen[i] = platform::TemporaryDirectory();
        });
      }
      for (std::thread& thread : threads) thread.join();

      const std::string chosen = platform::TemporaryDirectory();
      EXPECT_EQ(seen, std::vector<std::string>(kThreads, chosen));
      EXPECT_EQ(errors, std::vector<std::string>(kThreads, ""));
      EXPECT_EQ(fs::path(chosen).parent_path(), fs::path(root));
      EXPECT_EQ(NamesStartingWith(root, user + "."),
                std::vector<std::string>{fs::path(chosen).filename().string()});
      EXPECT_EQ(fs::path(chosen).filename().string().size(), user.size() + 7) << chosen;
      EXPECT_EQ(platform::InstallerTempFolder(), chosen + "/ZarvekInstaller");
      for (const std::string& made : {chosen, chosen + "/ZarvekInstaller"}) {
        struct stat info {};
        ASSERT_EQ(::lstat(made.c_str(), &info), 0) << made;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << made;
        EXPECT_EQ(info.st_uid, ::geteuid()) << made;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
      }
      EXPECT_EQ(Describe(predictable), squatted);
      EXPECT_EQ(Describe(outside) + Describe(outside + "/keep"), outsideBefore);

      // What the installer then uses keeps the refusal rules.
      fs::remove(chosen + "/ZarvekInstaller");
      fs::create_directory_symlink(outside, chosen + "/ZarvekInstaller");
      std::string error;
      EXPECT_FALSE(platform::EnsureInstallerTempFolder(error));
      EXPECT_EQ(error, "Temporary folder is a symbolic link: " + chosen + "/ZarvekInstaller");
      EXPECT_EQ(platform::TemporaryDirectory(), chosen);
      RestoreTmpdir();  // the next row's folder is made there
    }
  }
}

// A predictable name once handed out stays the answer: when it is taken
// between the lookup and the folder check, the check refuses it rather than
// leave a path composed from the first answer pointing elsewhere.
TEST_F(TempDirTest, APerUserNameHandedOutIsKept) {
  testing::TempDir root;
  const std::string predictable = root / ("zarvek-" + std::to_string(::geteuid()));
  UseTempDir("", root.path());
  ::unsetenv("TMPDIR");
  ASSERT_EQ(platform::TemporaryDirectory(), predictable);
  fs::create_symlink(root / "nowhere", predictable);
  std::string error;
  EXPECT_FALSE(platform::EnsureInstallerTempFolder(error));
  EXPECT_EQ(error, "Temporary folder is a symbolic link: " + predictable);
  EXPECT_EQ(platform::TemporaryDirectory(), predictable);
  RestoreTmpdir();
  EXPECT_EQ(NamesStartingWith(root.path(), "zarvek-"), std::vector<std::string>{
                                                           fs::path(predictable).filename()});
}

}  // namespace
}  // namespace zarvek::installer
