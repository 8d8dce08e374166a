#include "platform/running_application.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

  testing::WaitPastStartOf(a.pid());
  SampleCopy b(second + "/Contents/MacOS/Sample", "polite");
  SampleCopy stranger(other + "/Contents/MacOS/Sample", "polite");
  ASSERT_TRUE(b.WaitReady());
  testing::WaitPastStartOf(b.pid());
  SampleCopy c(first + "/Contents/MacOS/Sample", "stubborn");
  ASSERT_TRUE(stranger.WaitReady());
  ASSERT_TRUE(c.WaitReady());

  EXPECT_EQ(RunningPids(id), (std::vector<pid_t>{a.pid(), b.pid(), c.pid()}));
  EXPECT_EQ(RunningPids(id + ".other"), std::vector<pid_t>{stranger.pid()});
  EXPECT_EQ(RunningPids("com.example.absent"), std::vector<pid_t>{});
  EXPECT_EQ(RunningPids(""), std::vector<pid_t>{});
}

TEST(RunningApplication, OnlyTheBundleLayoutCounts) {
  struct Row {
    const char* bundleName;
    const char* executableFolder;
    bool found;
  };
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
    ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(copy.pid()) + "/exe").string(),
              executable + " (deleted)")
        << row.name;

    auto old = RunningApplication::runningApplicationsWithBundleIdentifier(id);
    auto renewed = RunningApplication::runningApplicationsWithBundleIdentifier(newId);
    ASSERT_EQ(old.size(), row.foundUnderOldIdentifier ? 1u : 0u) << row.name;
    ASSERT_EQ(renewed.size(), row.foundUnderNewIdentifier ? 1u : 0u) << row.name;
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
  copy.WaitUntilEnded();
  ASSERT_EQ(testing::ProcessState(copy.pid()), 'Z');
  EXPECT_EQ(RunningPids(id), std::vector<pid_t>{});
}

TEST(RunningApplication, LeavesOutOtherUsersProcesses) {
  if (::getuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  constexpr uid_t kNobody = 65534;
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  if (::access(fs::path(dir.path()).parent_path().c_str(), X_OK) != 0)
    GTEST_SKIP() << "the temporary folder's parent is closed to other users";
  const std::string id = UniqueIdentifier(dir);
  std::string bundle = MakeSampleBundle(dir.path(), "Sample.app", id);
  SampleCopy mine(bundle + "/Contents/MacOS/Sample", "polite");
  SampleCopy theirs(bundle + "/Contents/MacOS/Sample", "polite", kNobody);
  ASSERT_TRUE(mine.WaitReady());
  ASSERT_TRUE(theirs.WaitReady()) << "the sample could not run as uid " << kNobody;
  EXPECT_EQ(RunningPids(id), std::vector<pid_t>{mine.pid()});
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
    EXPECT_FALSE(apps[0].terminate()) << "the copy has ended";
    EXPECT_FALSE(apps[0].forceTerminate()) << "the copy has ended";
  }
  {
    SampleCopy stubborn(executable, "stubborn");
    ASSERT_TRUE(stubborn.WaitReady());
    auto apps = RunningApplication::runningApplicationsWithBundleIdentifier(id);
    ASSERT_EQ(apps.size(), 1u);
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
  ScopedEnvironment report("ZARVEK_SAMPLE_REPORT", reportPath);
  // A descriptor that a careless start would hand on.
  int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 3);

  int calls = 0;
  bool ok = false;
  std::string error = "unset";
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
  const pid_t pid = std::stoi(seen["pid"]);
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
  fs::permissions(plain + "/Contents/MacOS/Sample", fs::perms::owner_read | fs::perms::owner_write);
  std::string folder = MakeSampleBundle(dir.path(), "Folder.app", "x");
  fs::remove(folder + "/Contents/MacOS/Sample");
  fs::create_directories(folder + "/Contents/MacOS/Sample");
  std::string garbage = MakeSampleBundle(dir.path(), "Garbage.app", "x");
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
    EXPECT_EQ(calls, 1) << row.path;
    EXPECT_FALSE(ok) << row.path;
    EXPECT_EQ(error, row.error);
  }
}

TEST(OpenApplicationAtPath, CurrentProcessIdentifierIsThisProcess) {
  EXPECT_EQ(CurrentProcessIdentifier(), ::getpid());
}

// A display number with neither a socket nor a server behind it.
std::string UnusedDisplay() {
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
  for (const std::optional<std::string>& display :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(UnusedDisplay())}) {
    ScopedEnvironment env("DISPLAY", display);
    EXPECT_TRUE(apps[0].activateWithOptions(kActivateAllWindows | kActivateIgnoringOtherApps))
        << display.value_or("(unset)");
  }
}

// No window manager runs here, so each screen gets a stand-in that lists the
// top-level windows and receives the requests. The sample draws no window of
// its own; the stand-in makes windows carrying its process id, which is all
// that _NET_WM_PID tells a window manager.
TEST(RunningApplicationActivation, AsksTheWindowManagerToActivateTheCopysWindows) {
  std::optional<std::string> server = testing::VirtualDisplay::FindServer();
  if (!server) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
  TempDir dir;
  testing::VirtualDisplay display(*server, dir / "xvfb.log");
  ASSERT_FALSE(display.name().empty()) << testing::ReadFile(dir / "xvfb.log");
  ScopedEnvironment env("DISPLAY", display.name());

  const std::string id = UniqueIdentifier(dir);
  std::string bundle = MakeSampleBundle(dir.path(), "Sample.app", id);
  SampleCopy withWindows(bundle + "/Contents/MacOS/Sample", "polite");
  ASSERT_TRUE(withWindows.WaitReady());
  testing::WaitPastStartOf(withWindows.pid());
  SampleCopy windowless(bundle + "/Contents/MacOS/Sample", "polite");
  ASSERT_TRUE(windowless.WaitReady());
  auto apps = RunningApplication::runningApplicationsWithBundleIdentifier(id);
  ASSERT_EQ(apps.size(), 2u);

  testing::FakeWindowManager first(display.name(), 0);
  testing::FakeWindowManager second(display.name(), 1);
  ASSERT_TRUE(first.ok() && second.ok());
  xcb_window_t stranger = first.CreateWindow(::getpid());
  xcb_window_t main = first.CreateWindow(withWindows.pid());
  xcb_window_t unlabelled = first.CreateWindow(std::nullopt);
  xcb_window_t elsewhere = second.CreateWindow(withWindows.pid());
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
        EXPECT_EQ(request.source, 2u) << row.name << ": sent as a pager";
      }
      EXPECT_EQ(windows, *expected) << row.name;
    }
  }
}

}  // namespace
}  // namespace zarvek::installer::platform
