// Locks held for the life of a process, and the folder they live in.
#include "platform/process_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "scoped_environment.h"
#include "temp_dir.h"

namespace zarvek::installer::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnvironment;
using testing::TempDir;

// A child process that takes the lock at path and keeps it until it ends.
class LockHolder {
 public:
  // Returns only after the child has reported through the pipe, so a test can check holds() at
  // once without sleeping. When pipe or fork fails, holds_ stays false.
  explicit LockHolder(const std::string& path) {
    int ends[2];
    if (::pipe(ends) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ends[0]);
      std::string error;
      // Sent as one byte, 1 for acquired and 0 for any other result.
      const char taken = LockForProcessLifetime(path, error) == ProcessLockResult::kAcquired;
      if (::write(ends[1], &taken, 1) != 1) ::_exit(1);
      // The child must not return into the test code. pause() comes back after a handled signal,
      // hence the loop.
      for (;;) ::pause();
    }
    ::close(ends[1]);
    char taken = 0;
    // The parent's write end is closed by now, so a child that dies before reporting gives end of
    // file, a read of 0, instead of blocking the test.
    holds_ = pid_ > 0 && ::read(ends[0], &taken, 1) == 1 && taken == 1;
    ::close(ends[0]);
  }
  ~LockHolder() { Kill(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool holds() const { return holds_; }
  // SIGKILL, then reaped: the end no lock survives.
  void Kill() {
    // Makes a second call, such as the destructor's after an explicit Kill(), do nothing. The
    // guard is vital: kill() with -1 would signal all processes this user may signal, and 0 the
    // test's own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Once the child is reaped its descriptors are closed, so a test may ask for the lock right
    // after Kill() without a race.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool holds_ = false;
};

TEST(ProcessLock, OneProcessHoldsItUntilItEndsHoweverItEnds) {
  TempDir dir;
  const std::string path = dir / "com.example.lock.lock";
  std::string error;

  LockHolder other(path);
  ASSERT_TRUE(other.holds());
  EXPECT_EQ(LockForProcessLifetime(path, error), ProcessLockResult::kHeldByAnother);
  other.Kill();
  // From here the test process itself holds the lock until it exits; the path lies in this test's
  // own temporary folder, so other tests are not affected.
  EXPECT_EQ(LockForProcessLifetime(path, error), ProcessLockResult::kAcquired) << error;
  EXPECT_EQ(LockForProcessLifetime(path, error), ProcessLockResult::kAcquired)
      << "asked again by the holder";

  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(ProcessLock, RefusesWhatItCannotSafelyOpen) {
  TempDir dir;
  // The link dangles on purpose: an open that followed it with O_CREAT would create "elsewhere",
  // which the last check of this test looks for.
  fs::create_symlink(dir / "elsewhere", dir / "link.lock");
  struct Row {
    const char* name;
    std::string path;
  };
  const Row rows[] = {
      {"a symbolic link", dir / "link.lock"},
      {"a missing folder", dir / "missing/x.lock"},
  };
  for (const Row& row : rows) {
    std::string error;
    EXPECT_EQ(LockForProcessLifetime(row.path, error), ProcessLockResult::kUnavailable)
        << row.name;
    EXPECT_NE(error.find(row.path), std::string::npos) << error;
  }
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(ProcessLock, UsesThePrivateRuntimeFolderElseTheInstallersTemporaryFolder) {
  TempDir dir;
  const std::string runtime = dir / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const std::string shared = dir / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_all);
  fs::create_directory_symlink(runtime, dir / "linked");
  const std::string temporary = dir / "tmp";
  fs::create_directories(temporary);
  ScopedEnvironment tmpdir("TMPDIR", temporary);
  // Not created here; the first row that falls back to it has to make it, and the later rows find
  // it existing.
  const std::string installerFolder = temporary + "/ZarvekInstaller";

  struct Row {
    const char* name;
    std::optional<std::string> xdgRuntimeDir;
    std::string folder;
  };
  // The linked row points at the same private folder that the first row accepts, so being a link
  // is its only reason for refusal. The shared folder has mode 0770.
  const Row rows[] = {
      {"a private runtime folder", runtime, runtime},
      {"unset", std::nullopt, installerFolder},
      {"empty", std::string(), installerFolder},
      {"relative", std::string("runtime"), installerFolder},
      {"missing", dir / "missing", installerFolder},
      {"writable by the group", shared, installerFolder},
      {"a symbolic link", dir / "linked", installerFolder},
  };
  for (const Row& row : rows) {
    ScopedEnvironment xdg("XDG_RUNTIME_DIR", row.xdgRuntimeDir);
    std::string error;
    EXPECT_EQ(UserLockFolder(error), row.folder) << row.name << ": " << error;
  }
  struct stat status {};
  // lstat, so that a link at this path would show its own mode and not that of its target.
  ASSERT_EQ(::lstat(installerFolder.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u) << "made private";
}

TEST(ProcessLock, FileNamesKeepOnlyPlainCharacters) {
  EXPECT_EQ(LockFileName("com.example.installer"), "com.example.installer.lock");
  // Slash and space each become one underscore while dots stay. The ".." that remains cannot
  // climb, because no slash is left beside it.
  EXPECT_EQ(LockFileName("a/../b c_d-e"), "a_.._b_c_d-e.lock");
}

}  // namespace
}  // namespace zarvek::installer::platform
