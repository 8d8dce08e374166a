#include "platform/running_application.h"
#include "platform/runtime_settings.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "plist_builder.h"
#include "sample_copy.h"
#include "scoped_environment.h"
#include "temp_dir.h"
#include "fake_window_manager.h"
#include "hanging_display.h"
#include "virtual_display.h"

namespace zarvek::installer::platform {
namespace {

namespace fs = std::filesystem;
using testing::MakeSampleBundle;
using testing::SampleCopy;
using testing::ScopedEnvironment;
using testing::TempDir;

// An identifier no other test run uses: the temporary folder's name is unique.
std::string UniqueIdentifier(const TempDir& dir, const std::string& suffix = "") {
  return "com.example.sample." + fs::path(dir.path()).filename().string() + suffix;
}

// Keeps the order of the query, so comparing with a plain list checks the ordering too.
std::vector<pid_t> RunningPids(const std::string& identifier) {
  std::vector<pid_t> pids;
  for (const RunningApplication& app :
       RunningApplication::runningApplicationsWithBundleIdentifier(identifier))
    pids.push_back(app.processIdentifier());
  return pids;
}

TEST(RunningApplication, FindsEveryCopyOfTheIdentifierOldestFirst) {
  TempDir dir;
  const std::string id = UniqueIdentifier(dir);
  std::string first = MakeSampleBundle(dir.path(), "Sample.app", id);
  std::string second = MakeSampleBundle(dir.path(), "Sample Copy.app", id);
  std::string other = MakeSampleBundle(dir.path(), "Other.app", id + ".other");

  SampleCopy a(first + "/Contents/MacOS/Sample", "polite");
  ASSERT_TRUE(a.WaitReady());
  auto apps = RunningApplication::runningApplicationsWithBundleIdentifier(id);
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].processIdentifier(), a.pid());
  EXPECT_EQ(apps[0].bundlePath(), first);
  EXPECT_EQ(apps[0].executablePath(), first + "/Contents/MacOS/Sample");

  // Keeps the two start times apart; the order expected below goes by age and would be undefined
  // for copies that started together.
  testing::WaitPastStartOf(a.pid());
  SampleCopy b(second + "/Contents/MacOS/Sample", "polite");
  SampleCopy stranger(other + "/Contents/MacOS/Sample", "polite");
  ASSERT_TRUE(b.WaitReady());
  testing::WaitPastStartOf(b.pid());
  // Runs from the first bundle again, after the second bundle's copy. Oldest first gives a, b, c,
  // whereas grouping by bundle would give a, c, b.
  SampleCopy c(first + "/Contents/MacOS/Sample", "stubborn");
  ASSERT_TRUE(stranger.WaitReady());
  ASSERT_TRUE(c.WaitReady());

  EXPECT_EQ(RunningPids(id), (std::vector<pid_t>{a.pid(), b.pid(), c.pid()}));
  EXPECT_EQ(RunningPids(id + ".other"), std::vector<pid_t>{stranger.pid()});
  EXPECT_EQ(RunningPids("com.example.absent"), std::vector<pid_t>{});
  // An empty identifier matches nothing rather than everything.
  EXPECT_EQ(RunningPids(""), std::vector<pid_t>{});
}

TEST(RunningApplication, OnlyTheBundleLayoutCounts) {
  struct Row {
    const char* bundleName;
    const char* executableFolder;
    bool found;
  };
  // Rows after the first change one part of the accepted layout, either the folder of the
  // executable or the suffix of the bundle. The process does run in each, so an empty result comes
  // from the layout alone.
  const Row rows[] = {
      {"Sample.app", "Contents/MacOS", true},      {"Sample.app", "Contents/MacOS/Helpers", false},
      {"Sample.app", "Contents/Resources", false}, {"Sample.app", "Contents", false},
      {"Sample.bundle", "Contents/MacOS", false},
  };
  for (const Row& row : rows) {
    TempDir dir;
    const std::string id = UniqueIdentifier(dir);
    std::string bundle = MakeSampleBundle(dir.path(), row.bundleName, id, row.executableFolder);
    SampleCopy copy(bundle + "/" + row.executableFolder + "/Sample", "polite");
    ASSERT_TRUE(copy.WaitReady());
    EXPECT_EQ(RunningPids(id), row.found ? std::vector<pid_t>{copy.pid()} : std::vector<pid_t>{})
        << row.bundleName << "/" << row.executableFolder;
  }
}

// After an update over a running copy its executable file is gone from the
// bundle (replaced or deleted); the copy still counts by the bundle's path.
TEST(RunningApplication, FindsCopiesWhoseExecutableWasReplacedOrDeleted) {
  enum class Change { kReplaceExecutable, kDeleteExecutable, kNewIdentifier, kRemoveBundle };
  struct Row {
    const char* name;
    Change change;
    bool foundUnderOldIdentifier;
    bool foundUnderNewIdentifier;
  };
  // The identifier is read from the bundle as it is now on disk, not as it was when the copy
  // started: a swapped Info.plist moves the running copy to the new identifier, and a removed
  // bundle leaves it under neither.
  const Row rows[] = {
      {"executable replaced", Change::kReplaceExecutable, true, false},
      {"executable deleted", Change::kDeleteExecutable, true, false},
      {"bundle replaced by one of another identifier", Change::kNewIdentifier, false, true},
      {"bundle removed", Change::kRemoveBundle, false, false},
  };
  for (const Row& row : rows) {
    TempDir dir;
    const std::string id = UniqueIdentifier(dir);
    const std::string newId = id + ".new";
    std::string bundle = MakeSampleBundle(dir.path(), "Sample.app", id);
    std::string executable = bundle + "/Contents/MacOS/Sample";
    SampleCopy copy(executable, "polite");
    ASSERT_TRUE(copy.WaitReady());

    switch (row.change) {
      case Change::kReplaceExecutable:
        // Renaming gives the path a new file while the process keeps running the old one. Writing
        // into the file in place would fail with ETXTBSY, as it is being executed.
        testing::CopySampleProgram(executable + ".new");
        fs::rename(executable + ".new", executable);
        break;
      case Change::kDeleteExecutable:
        fs::remove(executable);
        break;
      case Change::kNewIdentifier:
        testing::CopySampleProgram(executable + ".new");
        fs::rename(executable + ".new", executable);
        testing::WriteDictPlist(
            bundle + "/Contents/Info.plist",
            {{"CFBundleIdentifier", newId}, {"CFBundleExecutable", std::string("Sample")}});
        break;
      case Change::kRemoveBundle:
        fs::remove_all(bundle);
        break;
    }
    // Confirms the state under test: Linux appends " (deleted)" to the exe link in all four cases,
    // even where a new file now has that name. The paths checked below must come without that
    // suffix.
    ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(copy.pid()) + "/exe").string(),
              executable + " (deleted)")
        << row.name;

    auto old = RunningApplication::runningApplicationsWithBundleIdentifier(id);
    auto renewed = RunningApplication::runningApplicationsWithBundleIdentifier(newId);
    ASSERT_EQ(old.size(), row.foundUnderOldIdentifier ? 1u : 0u) << row.name;
    ASSERT_EQ(renewed.size(), row.foundUnderNewIdentifier ? 1u : 0u) << row.name;
    // At most one of the two lists holds the copy, and whichever does must describe it the same
    // way.
    for (const auto* apps : {&old, &renewed}) {
      if (apps->empty()) continue;
      EXPECT_EQ(apps->front().processIdentifier(), copy.pid()) << row.name;
      EXPECT_EQ(apps->front().executablePath(), executable) << row.name;
      EXPECT_EQ(apps->front().bundlePath(), bundle) << row.name;
    }
  }
}

TEST(RunningApplication, LeavesOutEndedCopiesNotYetReaped) {
  TempDir dir;
  const std::string id = UniqueIdentifier(dir);
  std::string bundle = MakeSampleBundle(dir.path(), "Sample.app", id);
  SampleCopy copy(bundle + "/Contents/MacOS/Sample", "polite");
  ASSERT_TRUE(copy.WaitReady());
  ASSERT_EQ(::kill(copy.pid(), SIGKILL), 0);
  // Waits for the end without reaping, so the zombie stays in /proc with its process id. The query
  // must leave it out by its state, as the next assertion requires 'Z'.
  copy.WaitUntilEnded();
  ASSERT_EQ(testing::ProcessState(copy.pid()), 'Z');
  EXPECT_EQ(RunningPids(id), std::vector<pid_t>{});
}

// Runs the probe at `probe` as `user` (this process's own user: as it is);
// the process ids it printed, sorted, or nullopt when it failed.
std::optional<std::vector<pid_t>> RunProbe(const std::string& probe, uid_t user,
                                           const std::string& action,
                                           const std::string& identifier) {
  // With O_CLOEXEC only the duplicate on standard output survives the exec, so the read loop below
  // meets end of file once the probe is done.
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<char*> argv = {const_cast<char*>(probe.c_str()), const_cast<char*>(action.c_str()),
                             const_cast<char*>(identifier.c_str()), nullptr};
  // Changing groups needs privileges, so the step is skipped when the probe is to run as the
  // current user.
  const bool switchUser = user != ::getuid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe[1], STDOUT_FILENO);
    // Groups and group id must change while the process is still root; after setuid it would no
    // longer be allowed to. The user's number serves as the group id too.
    if (switchUser && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0))
      ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe[1]);
  std::string output;
  char buffer[256];
  // Reading goes on until end of file before the wait, since a probe that filled the pipe would
  // otherwise block and never exit. After a failed fork the write end is already closed, so this
  // ends at once.
  for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe[0]);
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit codes 126 (switching user failed) and 127 (exec failed) end up here too, so a probe that
  // never ran is not mistaken for one that found nothing.
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::vector<pid_t> pids;
  std::istringstream lines(output);
  for (pid_t found = 0; lines >> found;) pids.push_back(found);
  // Callers compare sets of processes, so the order the probe printed is given up.
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Root sees and signals the copies of every user; any other user only its
// own. The querying process is a real one of that user.
TEST(RunningApplication, RootSeesEveryUsersCopiesOthersOnlyTheirOwn) {
  if (::getuid() != 0) GTEST_SKIP() << "starting processes as another user needs root";
  constexpr uid_t kRoot = 0;
  constexpr uid_t kNobody = 65534;
  TempDir dir;
  // Mode 0755: the other user must be able to pass through this folder to reach the probe and the
  // bundle.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  if (::access(fs::path(dir.path()).parent_path().c_str(), X_OK) != 0)
    GTEST_SKIP() << "the temporary folder's parent is closed to other users";
  const std::string probe = dir / "running_copies_probe";
  fs::copy_file(RUNNING_COPIES_PROBE_PATH, probe);
  fs::permissions(probe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  const std::string id = UniqueIdentifier(dir);
  const std::string executable =
      MakeSampleBundle(dir.path(), "Sample.app", id) + "/Contents/MacOS/Sample";

  struct Row {
    const char* name;
    uid_t asker;
    const char* action;
    bool rootsCopy;    // listed, or (terminate) reached and ended
    bool nobodysCopy;
  };
  const Row rows[] = {
      {"root lists", kRoot, "list", true, true},
      {"root quits", kRoot, "terminate", true, true},
      {"another user lists", kNobody, "list", false, true},
      {"another user quits", kNobody, "terminate", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // New copies for each row, because the terminate rows end those they reach.
    SampleCopy roots(executable, "polite");
    SampleCopy nobodys(executable, "polite", kNobody);
    ASSERT_TRUE(roots.WaitReady());
    ASSERT_TRUE(nobodys.WaitReady()) << "the sample could not run as uid " << kNobody;
    std::vector<pid_t> expected;
    if (row.rootsCopy) expected.push_back(roots.pid());
    if (row.nobodysCopy) expected.push_back(nobodys.pid());
    // Process ids can wrap around, so starting order does not guarantee numeric order; RunProbe
    // sorts its result the same way.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(RunProbe(probe, row.asker, row.action, id), expected);
    // The list rows end here; their copies are cleaned up when the SampleCopy objects go out of
    // scope.
    if (std::string(row.action) != "terminate") continue;
    for (auto [copy, reached] : {std::pair{&roots, row.rootsCopy}, {&nobodys, row.nobodysCopy}}) {
      if (!reached) {
        // A reply shows that the copy is still running, which the ids printed by the probe could
        // not prove.
        EXPECT_TRUE(copy->Ping()) << "a copy of another user was signalled";
        continue;
      }
      // Waits with a limit for the zombie state before calling Reap(), so a copy that was never
      // signalled fails the test instead of holding it up.
      const bool ended =
          testing::WaitUntil([copy] { return testing::ProcessState(copy->pid()) == 'Z'; });
      EXPECT_TRUE(ended) << "a reached copy is still running";
      if (!ended) continue;  // ended by the copy's destructor
      const int status = copy->Reap();
      // Death by SIGTERM itself shows that terminate asked politely; SIGKILL or a normal exit
      // would not pass.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }
  }
}

// Why this kernel refuses a private mount namespace with a tmpfs of its
// own to a child, or nullopt when it allows one.
std::optional<std::string> PrivateMountsRefusal(const std::string& folder) {
  // Tried in a child because unshare would move the test process itself into the new namespace.
  // The child's exit status carries errno, for instance 1 for EPERM, and 0 means allowed. The
  // trial tmpfs goes away with the child's namespace.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0755") != 0)
      ::_exit(errno & 0xff);
    ::_exit(0);
  }
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pid < 0) return "fork failed";
  if (!WIFEXITED(status)) return "the probing child did not end normally";
  if (WEXITSTATUS(status) == 0) return std::nullopt;
  return std::string("unshare(CLONE_NEWNS) with a private tmpfs: ") +
         std::strerror(WEXITSTATUS(status));
}

// Between fork and exec: a mount namespace of its own whose mounts reach no
// other namespace and, when `over` is not null, a fresh tmpfs at `over`
// holding a copy of the program readable from programFd at over/Sample.
// Async-signal-safe; 125 when the kernel refuses, 124 when the copy fails.
int EnterPrivateMounts(const char* over, const char* target, int programFd) {
  // A new namespace can start with mounts that still propagate to the old one. Making all of them
  // private first keeps the tmpfs below from appearing over the bundle in the test's own view.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return 125;
  if (over == nullptr) return 0;
  if (::mount("tmpfs", over, "tmpfs", 0, "mode=0755") != 0) return 125;
  // Has to come after the mount: target lies inside over, so the file is created on the tmpfs.
  // O_EXCL would fail if the bundle's own program were still visible there.
  const int out = ::open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (out < 0) return 124;
  char buffer[8192];
  // Read with pread at a local offset, because the descriptor comes from the parent and shares its
  // file position; each copy so starts at byte 0 without moving it.
  off_t offset = 0;
  for (ssize_t got; (got = ::pread(programFd, buffer, sizeof buffer, offset)) > 0;) {
    offset += got;
    // A short write counts as failure; going on would leave a damaged program to be executed.
    if (::write(out, buffer, static_cast<std::size_t>(got)) != got) return 124;
  }
  // Closed here and not left to O_CLOEXEC: executing a file that is still open for writing fails
  // with ETXTBSY.
  return ::close(out) == 0 ? 0 : 124;
}

// A process of another mount namespace counts only when it runs the very
// file at the bundle's path here, not another file that its own namespace
// shows at the same path.
TEST(RunningApplication, CopiesInAnotherMountNamespaceCountOnlyForTheSameFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  TempDir dir;
  const std::string id = UniqueIdentifier(dir);
  const std::string bundle = MakeSampleBundle(dir.path(), "Sample.app", id);
  const std::string macos = bundle + "/Contents/MacOS";
  const std::string executable = macos + "/Sample";
  if (auto refusal = PrivateMountsRefusal(macos)) GTEST_SKIP() << *refusal;
  // Opened before any tmpfs covers the folder, since the child could not reach this file by its
  // path afterwards.
  const int program = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(program, 0);

  struct Row {
    const char* name;
    bool otherFileAtThePath;
    bool found;
  };
  // Both rows run in a namespace of their own. The second shows that a foreign namespace alone
  // does not exclude a copy; only the different file in the first does.
  const Row rows[] = {
      {"another file at the same path", true, false},
      {"the same file", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::SampleStart start;
    start.beforeExec = [&] {
      return EnterPrivateMounts(row.otherFileAtThePath ? macos.c_str() : nullptr,
                                executable.c_str(), program);
    };
    SampleCopy copy(executable, "polite", start);
    ASSERT_TRUE(copy.WaitReady()) << "status " << copy.Reap();
    // Without this check a copy still in the test's own namespace would let the second row pass
    // for the wrong reason.
    ASSERT_NE(fs::read_symlink("/proc/" + std::to_string(copy.pid()) + "/ns/mnt"),
              fs::read_symlink("/proc/self/ns/mnt"));
    // The exe link reads the same in both rows, so its text cannot tell them apart; the query has
    // to compare the files themselves.
    ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(copy.pid()) + "/exe").string(),
              executable);
    EXPECT_EQ(RunningPids(id), row.found ? std::vector<pid_t>{copy.pid()} : std::vector<pid_t>{});
  }
  ::close(program);
}

TEST(RunningApplication, TerminateAsksAndForceTerminateEnds) {
  TempDir dir;
  const std::string id = UniqueIdentifier(dir);
  std::string executable =
      MakeSampleBundle(dir.path(), "Sample.app", id) + "/Contents/MacOS/Sample";

  {
    SampleCopy polite(executable, "polite");
    ASSERT_TRUE(polite.WaitReady());
    auto apps = RunningApplication::runningApplicationsWithBundleIdentifier(id);
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_TRUE(apps[0].terminate());
    int status = polite.Reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    // The copy was reaped above, so its process id is free for reuse. The older snapshot must
    // report failure and not signal whatever may own that number now.
    EXPECT_FALSE(apps[0].terminate()) << "the copy has ended";
    EXPECT_FALSE(apps[0].forceTerminate()) << "the copy has ended";
  }
  {
    SampleCopy stubborn(executable, "stubborn");
    ASSERT_TRUE(stubborn.WaitReady());
    auto apps = RunningApplication::runningApplicationsWithBundleIdentifier(id);
    ASSERT_EQ(apps.size(), 1u);
    // True means that the request was sent, not that the copy ended: this one ignores SIGTERM and
    // still answers the ping below.
    EXPECT_TRUE(apps[0].terminate());
    EXPECT_TRUE(stubborn.Ping()) << "a copy ignoring SIGTERM is still there";
    EXPECT_TRUE(apps[0].forceTerminate());
    int status = stubborn.Reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
}

// The report the sample writes of its own start, as key=value lines.
std::map<std::string, std::string> ReadReport(const std::string& path) {
  std::map<std::string, std::string> report;
  std::istringstream lines(testing::ReadFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first equals sign, so a value may contain more of them. Lines without one are
    // skipped, and a repeated key keeps its last value.
    std::size_t equals = line.find('=');
    if (equals != std::string::npos) report[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return report;
}

TEST(OpenApplicationAtPath, StartsTheExecutableDetachedAndReapsIt) {
  TempDir dir;
  const std::string id = UniqueIdentifier(dir);
  std::string bundle = MakeSampleBundle(dir.path(), "Sample.app", id);
  const std::string reportPath = dir / "report";
  // The opened application gets this variable through the environment it inherits, which is how it
  // learns where to write its report.
  ScopedEnvironment report("ZARVEK_SAMPLE_REPORT", reportPath);
  // A descriptor that a careless start would hand on.
  int inheritable = ::open("/dev/null", O_RDONLY);
  // At 3 or above the descriptor is none of the standard three, so if it leaked it would show up
  // as an extra number in the reported "fds".
  ASSERT_GE(inheritable, 3);

  int calls = 0;
  bool ok = false;
  std::string error = "unset";
  // The completion captures locals by reference, so it must not run after this test has returned.
  OpenApplicationAtPath(bundle, [&](bool success, std::string text) {
    ++calls;
    ok = success;
    error = std::move(text);
  });
  ::close(inheritable);
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(reportPath); }));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(ok);
  EXPECT_EQ(error, "");

  auto seen = ReadReport(reportPath);
  // The opener hands back no process id, so the report is the source for it; the query below must
  // then find the same process.
  const pid_t pid = std::stoi(seen["pid"]);
  // Session id and process id are equal only for a session leader, which is what setsid makes of a
  // process.
  EXPECT_EQ(seen["sid"], seen["pid"]) << "a session of its own";
  EXPECT_EQ(seen["cwd"], "/");
  EXPECT_EQ(seen["stdin"], "/dev/null");
  EXPECT_EQ(seen["stdout"], "/dev/null");
  EXPECT_EQ(seen["stderr"], "/dev/null");
  EXPECT_EQ(seen["fds"], "0,1,2");

  auto apps = RunningApplication::runningApplicationsWithBundleIdentifier(id);
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].processIdentifier(), pid);
  EXPECT_TRUE(apps[0].terminate());
  // Waits for '\0', no process left, and not for 'Z'. The test never reaps the application itself,
  // so something on the opening side has to.
  EXPECT_TRUE(testing::WaitUntil([pid] { return testing::ProcessState(pid) == '\0'; }))
      << "the ended application is left as a zombie";
}

TEST(OpenApplicationAtPath, FailuresCallTheCompletionOnceWithTheReason) {
  TempDir dir;
  std::string bare = dir / "Bare.app";
  fs::create_directories(bare + "/Contents/MacOS");
  testing::WriteDictPlist(bare + "/Contents/Info.plist",
                          {{"CFBundleIdentifier", std::string("x")}});
  std::string absent = MakeSampleBundle(dir.path(), "Absent.app", "x");
  fs::remove(absent + "/Contents/MacOS/Sample");
  std::string plain = MakeSampleBundle(dir.path(), "Plain.app", "x");
  // Mode 0600 has no execute bit at all, so the file cannot be run even by root, and the row holds
  // whichever user runs the tests.
  fs::permissions(plain + "/Contents/MacOS/Sample", fs::perms::owner_read | fs::perms::owner_write);
  std::string folder = MakeSampleBundle(dir.path(), "Folder.app", "x");
  fs::remove(folder + "/Contents/MacOS/Sample");
  // A folder normally has execute bits, so a check of permissions alone would let it through; the
  // file type has to be looked at as well.
  fs::create_directories(folder + "/Contents/MacOS/Sample");
  std::string garbage = MakeSampleBundle(dir.path(), "Garbage.app", "x");
  // Executable by mode but in no known format, so it passes the checks made beforehand and fails
  // only at the exec with ENOEXEC. That error has to find its way back into the completion's text.
  testing::WriteFile(garbage + "/Contents/MacOS/Sample", "not a program", 0755);

  struct Row {
    std::string path;
    std::string error;
  };
  const Row rows[] = {
      {dir / "Missing.app", "No application bundle at " + (dir / "Missing.app") + "."},
      {bare, "The application bundle at " + bare + " names no executable (CFBundleExecutable)."},
      {absent, "The application's executable is missing: " + absent + "/Contents/MacOS/Sample."},
      {plain, "The application's executable cannot be run: " + plain + "/Contents/MacOS/Sample."},
      {folder, "The application's executable cannot be run: " + folder + "/Contents/MacOS/Sample."},
      {garbage, "Failed to start " + garbage + "/Contents/MacOS/Sample: Exec format error."},
  };
  for (const Row& row : rows) {
    int calls = 0;
    bool ok = true;
    std::string error;
    OpenApplicationAtPath(row.path, [&](bool success, std::string text) {
      ++calls;
      ok = success;
      error = std::move(text);
    });
    // Checked straight after the call with no waiting, so for these failures the completion has to
    // run before OpenApplicationAtPath returns.
    EXPECT_EQ(calls, 1) << row.path;
    EXPECT_FALSE(ok) << row.path;
    EXPECT_EQ(error, row.error);
  }
}

// An executable entry that leads out of the bundle is refused as a missing
// one is, and the program there never starts; a link that stays inside the
// bundle opens.
TEST(OpenApplicationAtPath, RefusesExecutablesOutsideTheBundle) {
  TempDir dir;
  const std::string outside = dir / "Outside/Sample";
  testing::CopySampleProgram(outside);
  const std::string reportPath = dir / "report";
  ScopedEnvironment report("ZARVEK_SAMPLE_REPORT", reportPath);
  const std::string kRefused = "The application's executable is not inside its bundle.";

  // A bundle whose CFBundleExecutable is `entry`; `link`, when set, is a
  // symbolic link made at Contents/MacOS/<entry> pointing there.
  int made = 0;
  // The counter gives each case its own bundle and identifier. It is raised while the name is
  // built, so Case0.app has the identifier ending in 1.
  auto makeBundle = [&](const std::string& entry, const std::string& link) {
    std::string bundle = dir / ("Case" + std::to_string(made++) + ".app");
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::create_directories(bundle + "/Contents/Resources");
    testing::WriteDictPlist(bundle + "/Contents/Info.plist",
                            {{"CFBundleIdentifier", UniqueIdentifier(dir, std::to_string(made))},
                             {"CFBundleExecutable", entry}});
    // Real programs stand at the places the rows lead to, so a refusal cannot be explained by a
    // missing file.
    testing::CopySampleProgram(bundle + "/bin/Sample");
    testing::CopySampleProgram(bundle + "/Contents/Resources/Sample");
    if (!link.empty()) fs::create_symlink(link, bundle + "/Contents/MacOS/" + entry);
    return bundle;
  };

  struct Row {
    const char* name;
    std::string entry;
    std::string link;
    std::string error;  // empty: opens
  };
  // Entries and relative links start from Contents/MacOS. "../../bin/Sample" reaches bin/Sample in
  // the bundle's own folder, outside Contents, and is still refused; "../../../Outside/Sample"
  // reaches the folder beside the bundle. The link to "../Resources/Sample" stays within Contents
  // and opens.
  const Row rows[] = {
      {"climbs to the bundle's top", "../../bin/Sample", "", kRefused},
      {"climbs out of the bundle", "../../../Outside/Sample", "", kRefused},
      {"absolute path", outside, "", kRefused},
      {"link to a program outside", "Sample", outside, kRefused},
      {"link climbing out", "Sample", "../../../Outside/Sample", kRefused},
      {"link to a program inside", "Sample", "../Resources/Sample", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string bundle = makeBundle(row.entry, row.link);
    int calls = 0;
    // Starts as the opposite of the expected result, so a completion that is never called cannot
    // pass by chance.
    bool ok = !row.error.empty();
    std::string error = "unset";
    OpenApplicationAtPath(bundle, [&](bool success, std::string text) {
      ++calls;
      ok = success;
      error = std::move(text);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ok, row.error.empty());
    EXPECT_EQ(error, row.error);
    if (!ok) continue;
    // The opened copy: wait for it, then end it.
    ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(reportPath); }));
    const pid_t pid = std::stoi(ReadReport(reportPath)["pid"]);
    // Removed so that a later row that opens would wait for its own report and not read this
    // process id again.
    fs::remove(reportPath);
    EXPECT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(testing::WaitUntil([pid] { return testing::ProcessState(pid) == '\0'; }));
  }
}

TEST(OpenApplicationAtPath, CurrentProcessIdentifierIsThisProcess) {
  EXPECT_EQ(CurrentProcessIdentifier(), ::getpid());
}

// A display number with neither a socket nor a server behind it.
std::string UnusedDisplay() {
  // Either a socket or a lock file rules a number out, so a leftover from a server that is gone is
  // passed over as well.
  for (int number = 900;; ++number) {
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
    if (!fs::exists(socket) && !fs::exists(lock)) return ":" + std::to_string(number);
  }
}

TEST(RunningApplicationActivation, WithoutAReachableDisplayCountsAsMade) {
  TempDir dir;
  const std::string id = UniqueIdentifier(dir);
  std::string bundle = MakeSampleBundle(dir.path(), "Sample.app", id);
  SampleCopy copy(bundle + "/Contents/MacOS/Sample", "polite");
  ASSERT_TRUE(copy.WaitReady());
  auto apps = RunningApplication::runningApplicationsWithBundleIdentifier(id);
  ASSERT_EQ(apps.size(), 1u);
  testing::HangingDisplay hanging;
  ASSERT_FALSE(hanging.name().empty());
  // Four cases in turn: DISPLAY unset, empty, naming a display without a server, and naming the
  // hanging one. Activation must return true in each, and must come back at all from the last.
  for (const std::optional<std::string>& display :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(UnusedDisplay()), std::optional<std::string>(hanging.name())}) {
    ScopedEnvironment env("DISPLAY", display);
    EXPECT_TRUE(apps[0].activateWithOptions(kActivateAllWindows | kActivateIgnoringOtherApps))
        << display.value_or("(unset)");
  }
  // A process that must not use a display does not even connect.
  const RuntimeSettings saved = GetRuntimeSettings();
  // A copy of the current settings, so that only connectToDisplay differs while the hanging
  // display is named again.
  RuntimeSettings settings = saved;
  settings.connectToDisplay = false;
  SetRuntimeSettings(settings);
  ScopedEnvironment env("DISPLAY", hanging.name());
  EXPECT_TRUE(apps[0].activateWithOptions(kActivateAllWindows | kActivateIgnoringOtherApps));
  // The settings outlive this test, so they are put back for the tests that follow. The check
  // above is an EXPECT and not an ASSERT, which would return early and skip this line.
  SetRuntimeSettings(saved);
  // The one connection comes from the last case of the loop; a second would mean that the call
  // with connectToDisplay off had connected too.
  EXPECT_EQ(hanging.Connections(), 1) << "only the windowed row connects";
}

// No window manager runs here, so each screen gets a stand-in that lists the
// top-level windows and receives the requests. The sample draws no window of
// its own; the stand-in makes windows carrying its process id, which is all
// that _NET_WM_PID tells a window manager.
TEST(RunningApplicationActivation, AsksTheWindowManagerToActivateTheCopysWindows) {
  if (!testing::VirtualDisplay::Available()) {
    GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
  }
  TempDir dir;
  std::string error;
  // Two small screens: the requests must reach the screen of each window.
  const std::unique_ptr<testing::VirtualDisplay> server =
      testing::VirtualDisplay::Start(error, "64x64x24", dir / "xvfb.log", 2);
  ASSERT_NE(server, nullptr) << error << testing::ReadFile(dir / "xvfb.log");
  const testing::VirtualDisplay& display = *server;
  ScopedEnvironment env("DISPLAY", display.name());

  const std::string id = UniqueIdentifier(dir);
  std::string bundle = MakeSampleBundle(dir.path(), "Sample.app", id);
  SampleCopy withWindows(bundle + "/Contents/MacOS/Sample", "polite");
  ASSERT_TRUE(withWindows.WaitReady());
  // Results come oldest first, so keeping the starts apart makes apps[0] the copy with windows and
  // apps[1] the windowless one, as the rows below assume.
  testing::WaitPastStartOf(withWindows.pid());
  SampleCopy windowless(bundle + "/Contents/MacOS/Sample", "polite");
  ASSERT_TRUE(windowless.WaitReady());
  auto apps = RunningApplication::runningApplicationsWithBundleIdentifier(id);
  ASSERT_EQ(apps.size(), 2u);

  testing::FakeWindowManager first(display.name(), 0);
  testing::FakeWindowManager second(display.name(), 1);
  ASSERT_TRUE(first.ok() && second.ok());
  // Carries the test's own process id, so it stands for a window of some other application.
  xcb_window_t stranger = first.CreateWindow(::getpid());
  xcb_window_t main = first.CreateWindow(withWindows.pid());
  xcb_window_t unlabelled = first.CreateWindow(std::nullopt);
  xcb_window_t elsewhere = second.CreateWindow(withWindows.pid());
  // Has the right process id but is left out of the client list below, so a request for it would
  // show that windows are not taken from _NET_CLIENT_LIST.
  xcb_window_t unlisted = second.CreateWindow(withWindows.pid());
  first.SetClientList({stranger, main, unlabelled});
  second.SetClientList({elsewhere});
  (void)unlisted;

  struct Row {
    const char* name;
    std::size_t app;
    unsigned options;
    bool result;
    std::vector<xcb_window_t> firstScreen, secondScreen;
  };
  const unsigned kAll = kActivateAllWindows | kActivateIgnoringOtherApps;  // the session's 3
  // With only the front window asked for, the request goes to the first screen and the window on
  // the second gets none. A reachable display where the copy has no window gives false, unlike a
  // display that cannot be reached.
  const Row rows[] = {
      {"all windows", 0, kAll, true, {main}, {elsewhere}},
      {"front window only", 0, kActivateIgnoringOtherApps, true, {main}, {}},
      {"no window", 1, kAll, false, {}, {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(apps[row.app].activateWithOptions(row.options), row.result) << row.name;
    for (auto [wm, expected] :
         {std::pair{&first, &row.firstScreen}, std::pair{&second, &row.secondScreen}}) {
      std::vector<xcb_window_t> windows;
      for (const testing::ActivationRequest& request : wm->TakeActivationRequests()) {
        windows.push_back(request.window);
        // In EWMH source 1 marks an ordinary application and 2 a pager or other tool acting
        // directly for the user.
        EXPECT_EQ(request.source, 2u) << row.name << ": sent as a pager";
      }
      // Compares whole lists, so a repeated or extra request fails the row just as a missing one
      // does.
      EXPECT_EQ(windows, *expected) << row.name;
    }
  }
}

}  // namespace
}  // namespace zarvek::installer::platform
