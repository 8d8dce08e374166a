// SIGINT, SIGTERM and SIGHUP while the installer downloads or copies, with
// and without its window: a clean cancel. The run ends with 1 ("cancelled"
// without a window), the partial package and any staging copy are gone, no
// tool of the installer is left running, the old application is whole (the
// windowed rows, which nobody could answer the question about an existing
// copy, start from an empty install folder that must stay empty) and the
// service has the cancel records. A second signal during that clean-up
// ends the run at once, still without touching the old application.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fault_fixture.h"
#include "install_test_support.h"
#include "open_gate.h"
#include "sample_copy.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;

enum class Phase { kDownload, kCopy };
enum class Mode { kSilent, kWindow };

struct Row {
  const char* name;
  Phase phase;
  Mode mode;
  int signal;
  // SIGINT right after the first signal. Two signals of one kind sent
  // together may arrive as one, two kinds never do.
  bool twice = false;
};

class SignalsTest : public FaultTest {
 protected:
  // The sample application and its running copies carry an identifier of
  // this test's own: a copy running elsewhere on the machine never counts.
  SignalsTest() { sampleIdentifier_ = "com.example.qtzarvek.signals-" + std::to_string(::getpid()); }

  // Signals the installer once it is well into the download of a package
  // served slowly; false when the download never started.
  bool SignalDuringDownload(InstallerProcess& installer, const Row& row) {
    const std::string package = Seen(packagePath());
    const bool started = RunUntil(
        [&] {
          std::error_code ec;
          return fs::file_size(package, ec) > 64 * 1024 && !ec;
        },
        60000);
    if (!started) return false;
    Send(installer.pid(), row);
    return true;
  }

  // Holds the copy tool at its third file and signals the installer there;
  // the tool is let go only once it is gone, so the copy can never finish.
  bool SignalDuringCopy(InstallerProcess& installer, const Row& row, std::string& error) {
    std::unique_ptr<OpenGate> gate = OpenGate::Watch(Seen(tempDir_), error);
    if (!gate) return false;
    int filesOpened = 0;
    bool toolGone = false;
    const bool held = gate->RunUntil(
        [&](pid_t pid, const std::string&) {
          if (!IsBundleCopy(CommandLineOf(pid)) || ++filesOpened < 3) return false;
          Send(installer.pid(), row);
          toolGone = RunUntil([&] { return Gone(pid); }, 30000);
          return true;
        },
        [&] { return !Gone(installer.pid()); }, 120000);
    if (!held) error = "the copy was never reached";
    if (held && !toolGone) error = "the copy tool was not stopped";
    return held && toolGone;
  }

  static void Send(pid_t pid, const Row& row) {
    ::kill(pid, row.signal);
    if (row.twice) ::kill(pid, SIGINT);
  }
};

const Row kRows[] = {
    {"SigintDuringDownload", Phase::kDownload, Mode::kSilent, SIGINT},
    {"SigtermDuringDownload", Phase::kDownload, Mode::kSilent, SIGTERM},
    {"SighupDuringDownload", Phase::kDownload, Mode::kSilent, SIGHUP},
    {"SigintDuringCopy", Phase::kCopy, Mode::kSilent, SIGINT},
    {"SigtermDuringCopy", Phase::kCopy, Mode::kSilent, SIGTERM},
    {"SighupDuringCopy", Phase::kCopy, Mode::kSilent, SIGHUP},
    {"WindowSigintDuringDownload", Phase::kDownload, Mode::kWindow, SIGINT},
    {"WindowSigtermDuringDownload", Phase::kDownload, Mode::kWindow, SIGTERM},
    {"WindowSighupDuringDownload", Phase::kDownload, Mode::kWindow, SIGHUP},
    {"WindowSigtermDuringCopy", Phase::kCopy, Mode::kWindow, SIGTERM},
    {"TwoSigtermsDuringCopy", Phase::kCopy, Mode::kSilent, SIGTERM, true},
};

TEST_F(SignalsTest, EachSignalCancelsCleanly) {
  StartWithZip();
  PrivateMounts* mounts = Mounts();
  if (IsSkipped()) return;
  std::string error;
  ASSERT_TRUE(mounts->MountTmpfs(tempDir_, 64 * 1024 * 1024, error)) << error;
  // The copy rows need the open gate; without it they cannot hold the copy.
  if (!OpenGate::Watch(Seen(tempDir_), error)) GTEST_SKIP() << error;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    NextRow();
    fs::remove_all(Seen(tempDir_ + "/ZarvekInstaller"));
    fs::remove_all(Seen(installedPath()));
    // The window would ask what to do with an existing copy, and nobody
    // answers here: its rows install into an empty folder.
    if (row.mode == Mode::kSilent) InstallOldCopy();
    const auto oldTree = Tree(Seen(installedPath()));
    ASSERT_TRUE(service_->Control("clear-records", nlohmann::json::object()));
    nlohmann::json fault = {{"path", "/dl/Zarvek.zip"}, {"fault", "none"}};
    if (row.phase == Phase::kDownload) fault = {{"path", "/dl/Zarvek.zip"}, {"fault", "slow"}, {"rate", 262144}};
    ASSERT_TRUE(service_->Control("fault", fault));

    // The windowed installer on Qt's offscreen platform: the same window
    // and session, nothing to look at.
    std::unique_ptr<InstallerProcess> installer =
        Launch({"--no-launch"}, {}, row.mode == Mode::kSilent);
    ASSERT_TRUE(installer);
    const bool signalled = row.phase == Phase::kDownload ? SignalDuringDownload(*installer, row)
                                                         : SignalDuringCopy(*installer, row, error);
    Outcome outcome;
    ASSERT_TRUE(installer->Wait(outcome, 60000)) << outcome.out << outcome.err;
    ASSERT_TRUE(signalled) << error << outcome.out << outcome.err;

    if (row.twice) {
      // Whichever of the two the kernel delivers second ends the run.
      EXPECT_TRUE(outcome.exitCode == 128 + SIGINT || outcome.exitCode == 128 + row.signal)
          << outcome.exitCode << outcome.err;
      EXPECT_EQ(outcome.out, "");
    } else {
      EXPECT_EQ(outcome.signal, 0) << "ended by the signal itself";
      EXPECT_EQ(outcome.exitCode, 1) << outcome.out << outcome.err;
      EXPECT_EQ(outcome.out, row.mode == Mode::kSilent ? "cancelled (exit 1)\n" : "")
          << outcome.err;
      const std::vector<std::string> closing = ClosingRecords(Reports());
      EXPECT_NE(std::find(closing.begin(), closing.end(), "install:2:Install cancel"), closing.end())
          << ::testing::PrintToString(closing);
    }
    // A partial package goes; a whole one stays where the design keeps it.
    if (row.phase == Phase::kDownload) {
      EXPECT_FALSE(fs::exists(Seen(packagePath()))) << "the partial package stayed";
    }
    // Ending at once leaves a staging copy for the next run to clear.
    if (!row.twice) {
      EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
    EXPECT_EQ(Tree(Seen(installedPath())), oldTree) << "the old application changed";
  }
}

// A signal while the installer waits for a running copy it asked to quit
// (one that ignores the request): the wait ends at once, the copy is not
// forced to end, nothing is installed and the run ends with 1.
TEST_F(SignalsTest, SignalDuringTheRunningCopyWait) {
  StartWithZip();
  InstallOldCopy();
  const auto oldTree = Tree(installedPath());
  const std::string running = MakeSampleBundle(dir_.path(), "Running.app", sampleIdentifier_);
  SampleCopy copy(running + "/Contents/MacOS/Sample", "stubborn");
  ASSERT_TRUE(copy.WaitReady());

  std::unique_ptr<InstallerProcess> installer = Launch({"--if-running=quit", "--no-launch"});
  ASSERT_TRUE(installer);
  // "ins_open" goes out just before the running copy is looked for; the
  // wait that follows lasts three seconds.
  ASSERT_TRUE(RunUntil([&] { return !service_->Records("/api/v2/device/log", "ins_open").empty(); }));
  ::kill(installer->pid(), SIGTERM);
  Outcome outcome;
  ASSERT_TRUE(installer->Wait(outcome, 60000));

  EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
  EXPECT_EQ(outcome.out, "cancelled (exit 1)\n");
  EXPECT_TRUE(copy.Ping()) << "the running copy was forced to end";
  EXPECT_TRUE(service_->Records("/api/v2/device/log", "start_ins").empty());
  EXPECT_EQ(PackageRequests(), 0u);
  EXPECT_EQ(Tree(installedPath()), oldTree);
}

}  // namespace
}  // namespace zarvek::testing
