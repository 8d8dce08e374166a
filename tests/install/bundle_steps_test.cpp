#include "install/bundle_steps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bounded_run.h"
#include "install/finalize.h"
#include "install_test_support.h"
#include "platform/plist_file.h"
#include "platform/runtime_settings.h"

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

// Copies into dir_/Applications. The runs' records go to the test's own
// temporary folder (dir_/tmp), which the probe processes share.
class CopyAppBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = platform::GetRuntimeSettings();
    platform::RuntimeSettings settings = saved_;
    settings.tempDir = tempDir();
    platform::SetRuntimeSettings(settings);
    BundleLayout source;
    source.identifier = "com.example.new";
    source.payloadBytes = 3 << 20;
    MakeBundle(dir_ / "New.app", source);
    fs::create_directories(dir_ / "Applications");
    MakeOldBundle();
    oldSnapshot_ = Snapshot(target());
  }
  // The installed bundle the copies replace, made afresh.
  void MakeOldBundle() {
    fs::remove_all(target());
    BundleLayout old;
    old.identifier = "com.example.old";
    MakeBundle(target(), old);
    WriteFile(target() + "/Contents/Resources/old-only.txt", "old");
  }
  void TearDown() override { platform::SetRuntimeSettings(saved_); }
  std::string target() const { return dir_ / "Applications/Zarvek.app"; }
  std::string tempDir() const { return dir_ / "tmp"; }

  // One run of CopyAppBundle in a process of its own (copy_bundle_probe.cpp),
  // to target() unless told otherwise, in this process's working folder.
  testing::BoundedRun RunProbe(const std::string& source, const std::string& toolDir,
                               const std::string& stop = "", const std::string& to = "") const {
    std::vector<std::string> argv = {ZARVEK_COPY_BUNDLE_PROBE, tempDir(), toolDir, source,
                                     to.empty() ? target() : to};
    if (!stop.empty()) argv.push_back(stop);
    return testing::RunBounded(argv);
  }

  // The runs' records still in the temporary folder.
  std::vector<std::string> Records() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(SwapRecordFolder(), ec), end; !ec && it != end;
         it.increment(ec))
      names.push_back(it->path().filename().string());
    return names;
  }

  TempDir dir_;
  std::string oldSnapshot_;
  platform::RuntimeSettings saved_;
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

// A run of this user killed in the middle of the swap left its recorded
// entries behind; the next run settles them before it copies. Killed with
// the copy complete, the staging copy goes; killed between moving the old
// bundle aside and moving the new one in, the old one is put back first.
TEST_F(CopyAppBundleTest, CleansLeftoversOfAnInterruptedRun) {
  struct Row {
    const char* name;
    const char* stop;        // where the killed run stopped (copy_bundle_probe)
    bool targetLeft;         // target still there after the kill
    std::size_t leftovers;   // entries the killed run left beside target
    const char* nextSource;  // what the next run copies
    bool nextOk;
    bool relative = false;   // the killed run named target from dir_, the next one does not
  };
  const Row rows[] = {
      {"killed before the swap: the staging copy is removed", "at-swap", true, 1, "New.app",
       true},
      {"killed between the two renames: the old bundle is put back", "between-renames", false, 2,
       "Gone.app", false},
      {"killed before the swap, its target named relative to its working folder", "at-swap",
       true, 1, "New.app", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MakeOldBundle();
    const fs::path workingFolder = fs::current_path();
    if (row.relative) fs::current_path(dir_.path());
    const std::string to = row.relative ? "Applications/Zarvek.app" : "";
    const testing::BoundedRun killed =
        RunProbe(dir_ / "New.app", testing::BuildToolDir(), row.stop, to);
    fs::current_path(workingFolder);
    ASSERT_TRUE(killed.started);
    EXPECT_EQ(killed.exitCode, -1) << killed.errors;
    EXPECT_EQ(fs::exists(target()), row.targetLeft);
    EXPECT_EQ(Leftovers(dir_ / "Applications").size(), row.leftovers);
    EXPECT_EQ(Records().size(), 1u);

    std::string error;
    EXPECT_EQ(CopyAppBundle(dir_ / row.nextSource, target(), error), row.nextOk) << error;
    EXPECT_EQ(Snapshot(target()), row.nextOk ? Snapshot(dir_ / "New.app") : oldSnapshot_);
    EXPECT_EQ(Leftovers(dir_ / "Applications"), std::vector<std::string>{});
    EXPECT_EQ(Records(), std::vector<std::string>{});
  }
}

// Everything lstat and the tree show of an entry, for before/after checks.
std::string Describe(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  std::string text = std::to_string(st.st_mode) + " uid " + std::to_string(st.st_uid);
  if (S_ISLNK(st.st_mode)) return text + " -> " + fs::read_symlink(path).string();
  return text + "\n" + Snapshot(path);
}

// Entries beside target that look like a run's siblings but that no run of
// this user recorded, or that are no longer this user's own, are never
// touched: neither removed nor moved into target.
TEST_F(CopyAppBundleTest, LeavesEntriesOfOtherRunsAlone) {
  using Make = std::function<std::string()>;  // makes the entry, gives its path
  auto giveAway = [](const std::string& path) {
    EXPECT_EQ(::lchown(path.c_str(), 65534, 65534), 0) << path;
    return path;
  };
  struct Row {
    const char* name;
    Make make;
  };
  const Row rows[] = {
      {"staging name of this user that no run recorded",
       [this] {
         MakeBundle(StagingPrefix(target()) + "1-0", BundleLayout{});
         return StagingPrefix(target()) + "1-0";
       }},
      {"old-bundle name of this user that no run recorded, target missing",
       [this] {
         fs::rename(target(), DisplacedPrefix(target()) + "1-0");
         return DisplacedPrefix(target()) + "1-0";
       }},
      {"staging name of another user",
       [this, giveAway] {
         MakeBundle(StagingPrefix(target()) + "2-0", BundleLayout{});
         return giveAway(StagingPrefix(target()) + "2-0");
       }},
      {"staging name that is a link to a folder of this user",
       [this] {
         MakeBundle(dir_ / "Elsewhere.app", BundleLayout{});
         fs::create_directory_symlink(dir_ / "Elsewhere.app", StagingPrefix(target()) + "3");
         return StagingPrefix(target()) + "3";
       }},
      {"a killed run's recorded copy, since given to another user",
       [this, giveAway] {
         const testing::BoundedRun killed =
             RunProbe(dir_ / "New.app", testing::BuildToolDir(), "at-swap");
         EXPECT_EQ(killed.exitCode, -1) << killed.errors;
         const std::vector<std::string> left = Leftovers(dir_ / "Applications");
         EXPECT_EQ(left.size(), 1u);
         return giveAway(dir_ / ("Applications/" + (left.empty() ? "none" : left[0])));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MakeOldBundle();
    const std::string entry = row.make();
    const std::string before = Describe(entry);
    std::string error;
    ASSERT_TRUE(CopyAppBundle(dir_ / "New.app", target(), error)) << error;
    EXPECT_EQ(Snapshot(target()), Snapshot(dir_ / "New.app"));
    EXPECT_EQ(Describe(entry), before);
    EXPECT_EQ(Leftovers(dir_ / "Applications"),
              std::vector<std::string>{fs::path(entry).filename().string()});
    std::error_code ec;
    fs::remove_all(entry, ec);
  }
}

// Holds one run of the copy tool just before its run's swap. The tool folder
// gets a ditto that runs the real one, then, when its source is heldSource,
// reports its destination through one FIFO and waits for a line on another.
// The test keeps both FIFOs open read-write, so neither side blocks on
// opening them, and nothing written is lost.
class CopyHold {
 public:
  CopyHold(testing::ToolFolder& tools, const std::string& heldSource)
      : held_(tools.path() + "/held"), go_(tools.path() + "/go") {
    EXPECT_EQ(::mkfifo(held_.c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo(go_.c_str(), 0600), 0);
    heldFd_ = ::open(held_.c_str(), O_RDWR | O_CLOEXEC);
    goFd_ = ::open(go_.c_str(), O_RDWR | O_CLOEXEC);
    using testing::ShellQuote;
    tools.Script("ditto", ShellQuote(testing::BuildToolDir() + "/ditto") +
                              " \"$@\" || exit $?\n[ \"$1\" = " + ShellQuote(heldSource) +
                              " ] || exit 0\necho \"$2\" > " + ShellQuote(held_) +
                              "\nread line < " + ShellQuote(go_) + "\n");
  }
  ~CopyHold() {
    Release();
    ::close(heldFd_);
    ::close(goFd_);
  }
  CopyHold(const CopyHold&) = delete;
  CopyHold& operator=(const CopyHold&) = delete;

  // The held copy's destination once that copy is complete; empty when no
  // copy reached the hold within the limit.
  std::string WaitHeld(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (line.empty() || line.back() != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      struct pollfd wait = {heldFd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return {};
      char c = 0;
      if (::read(heldFd_, &c, 1) == 1) line.push_back(c);
    }
    line.pop_back();
    return line;
  }

  void Release() {
    if (!released_) released_ = ::write(goFd_, "go\n", 3) == 3;
  }

 private:
  std::string held_;
  std::string go_;
  int heldFd_ = -1;
  int goFd_ = -1;
  bool released_ = false;
};

// Two runs copy to one target at once, the first in another thread of this
// process or in another process. The first run's copy is complete and held
// before its swap while the second run makes, swaps in and clears its own.
// Neither touches the other's staging copy; each finishes with a whole copy
// at target, the last one swapped in staying; nothing is left beside it.
TEST_F(CopyAppBundleTest, ConcurrentRunsEachPlaceAWholeCopy) {
  BundleLayout first;
  first.identifier = "com.example.first";
  first.payloadBytes = 1 << 20;
  MakeBundle(dir_ / "First.app", first);
  struct Row {
    const char* name;
    bool otherProcess;
    bool oldBundle;
  };
  const Row rows[] = {
      {"thread, over an old bundle", false, true},
      {"thread, into an empty folder", false, false},
      {"process, over an old bundle", true, true},
      {"process, into an empty folder", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(target());
    if (row.oldBundle) MakeBundle(target(), BundleLayout{});
    testing::ToolFolder tools;
    CopyHold hold(tools, dir_ / "First.app");
    std::future<std::string> firstRun = std::async(std::launch::async, [&]() -> std::string {
      if (row.otherProcess) {
        const testing::BoundedRun run = RunProbe(dir_ / "First.app", tools.path());
        return run.exitCode == 0 ? "" : "exit " + std::to_string(run.exitCode) + run.errors;
      }
      std::string error;
      return CopyAppBundle(dir_ / "First.app", target(), error) ? "" : error;
    });
    // Expectations only until the release: the first run waits for it.
    const std::string staged = hold.WaitHeld();
    EXPECT_EQ(staged.rfind(StagingPrefix(target()), 0), 0u) << staged;
    EXPECT_EQ(Snapshot(staged), Snapshot(dir_ / "First.app"));

    std::string error;
    EXPECT_TRUE(CopyAppBundle(dir_ / "New.app", target(), error)) << error;
    EXPECT_EQ(Snapshot(target()), Snapshot(dir_ / "New.app"));
    EXPECT_EQ(Snapshot(staged), Snapshot(dir_ / "First.app")) << "the held copy was touched";
    EXPECT_EQ(Leftovers(dir_ / "Applications"),
              std::vector<std::string>{fs::path(staged).filename().string()});

    hold.Release();
    EXPECT_EQ(firstRun.get(), "");
    EXPECT_EQ(Snapshot(target()), Snapshot(dir_ / "First.app"));
    EXPECT_EQ(Leftovers(dir_ / "Applications"), std::vector<std::string>{});
    EXPECT_EQ(Records(), std::vector<std::string>{});
  }
}

// The channel a bundle's Info.plist carries, empty when none.
std::string ChannelOf(const std::string& bundle) {
  const platform::PlistReadResult read = platform::ReadPlistFile(bundle + "/Contents/Info.plist");
  if (!read.root) return {};
  return platform::DictString(read.root.get(), "ZarvekChannel").value_or("");
}

// Finalising through CopySteps::prepare reaches a run's own copy only: while
// one run is held in its finalising, or between it and its swap, another run
// copies, finalises and swaps in its own copy. Each copy at target carries
// its own run's channel and a seal that verifies.
TEST_F(CopyAppBundleTest, EachRunFinalisesOnlyItsOwnCopy) {
  ::unsetenv("CODESIGN_IDENTITY");
  auto finalising = [](const char* channel) {
    return [channel](const std::string& staged, std::string& error) {
      InstallerConfig config;
      config.appName = "Zarvek.app";
      config.channel = channel;
      return FinalizeInstalledApp(staged, config, error);
    };
  };
  struct Row {
    const char* name;
    bool holdInPrepare;  // else at the swap's first rename
  };
  const Row rows[] = {
      {"the other run goes while this one finalises", true},
      {"the other run goes between this one's finalising and its swap", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::promise<void> held;
    std::promise<void> go;
    std::shared_future<void> goSignal = go.get_future().share();
    auto holdOnce = [&, done = false]() mutable {
      if (done) return;
      done = true;
      held.set_value();
      goSignal.wait();
    };
    CopySteps first;
    first.prepare = [&](const std::string& staged, std::string& error) {
      if (row.holdInPrepare) holdOnce();
      return finalising("alpha")(staged, error);
    };
    if (!row.holdInPrepare) {
      first.rename = [&](const std::string& from, const std::string& to, unsigned int flags) {
        holdOnce();
        return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
      };
    }
    bool firstPlaced = false;
    std::string firstError;
    std::future<bool> firstRun = std::async(std::launch::async, [&] {
      return CopyAppBundle(dir_ / "New.app", target(), first, firstPlaced, firstError);
    });
    held.get_future().wait();

    CopySteps second;
    second.prepare = finalising("beta");
    bool placed = false;
    std::string error;
    EXPECT_TRUE(CopyAppBundle(dir_ / "New.app", target(), second, placed, error)) << error;
    EXPECT_TRUE(placed);
    EXPECT_EQ(ChannelOf(target()), "beta");
    std::string verify;
    EXPECT_TRUE(testing::CodesignVerifies(target(), verify)) << verify;

    go.set_value();
    EXPECT_TRUE(firstRun.get()) << firstError;
    EXPECT_TRUE(firstPlaced);
    EXPECT_EQ(ChannelOf(target()), "alpha");
    EXPECT_TRUE(testing::CodesignVerifies(target(), verify)) << verify;
    EXPECT_EQ(Leftovers(dir_ / "Applications"), std::vector<std::string>{});
  }
}

// A failing prepare step still lets the copy replace target (as finalising
// a copy in place did), and its error is the run's; a failed copy places
// nothing and never runs the step.
TEST_F(CopyAppBundleTest, PrepareFailureStillPlacesTheCopy) {
  struct Row {
    const char* name;
    const char* source;
    bool placed;
    const char* errorStart;
  };
  const Row rows[] = {
      {"prepare refuses", "New.app", true, "refused"},
      {"copy fails", "Gone.app", false, "Failed to copy app bundle: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MakeOldBundle();
    int prepared = 0;
    CopySteps steps;
    steps.prepare = [&](const std::string&, std::string& error) {
      ++prepared;
      error = "refused";
      return false;
    };
    bool placed = !row.placed;
    std::string error;
    EXPECT_FALSE(CopyAppBundle(dir_ / row.source, target(), steps, placed, error));
    EXPECT_EQ(placed, row.placed);
    EXPECT_EQ(prepared, row.placed ? 1 : 0);
    EXPECT_EQ(error.rfind(row.errorStart, 0), 0u) << error;
    EXPECT_EQ(Snapshot(target()), row.placed ? Snapshot(dir_ / "New.app") : oldSnapshot_);
    EXPECT_EQ(Leftovers(dir_ / "Applications"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace zarvek::installer
