// The real installer among other processes of its kind: two installers
// started at the same instant, and the installer's own process and process
// group among the running copies it is asked to quit.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer_child.h"
#include "sample_copy.h"
#include "session_harness.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kRunMs = 120000;

class InstallerInstancesTest : public SessionTest {
 protected:
  InstallerInstancesTest()
      : installerIdentifier_("com.example.zarvekinstaller.instances-" + std::to_string(::getpid())) {
    fs::create_directories(runtimeDir());
    fs::permissions(runtimeDir(), fs::perms::owner_all);
  }

  std::string runtimeDir() const { return dir_ / "runtime"; }
  std::string bundle() const { return dir_ / "Zarvek Installer.app"; }
  std::string executable() const {
    return bundle() + "/Contents/MacOS/" + fs::path(INSTALLER_PATH).filename().string();
  }

  // The service with the sample's real package, and the installer in a
  // bundle of its own (identifier of this test alone) that names it.
  void Prepare(nlohmann::json release) {
    release["number"] = "1.0.0";
    StartService("Zarvek.zip", release);
    fs::copy_file(std::string(ZARVEK_SAMPLE_PACKAGES) + "/Zarvek.zip",
                  service_->packageDir() + "/Zarvek.zip", fs::copy_options::overwrite_existing);
    MakeInstallerBundle(bundle(), INSTALLER_PATH, installerIdentifier_, service_->httpsBase());
  }

  // An unattended installer held at the gate; outputs under dir_/<name>.
  std::unique_ptr<InstallerChild> Launch(const std::vector<std::string>& flags,
                                         const StartGate& gate, const std::string& name) {
    std::vector<std::string> arguments = {"--silent", "--install-dir", installDir(), "--ca-file",
                                          service_->caFile()};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    const std::map<std::string, std::string> environment = {
        {"TMPDIR", tempDir()}, {"XDG_RUNTIME_DIR", runtimeDir()}, {"QT_QPA_PLATFORM", "offscreen"}};
    auto child = std::make_unique<InstallerChild>(executable(), arguments, environment,
                                                  dir_ / name, gate);
    EXPECT_GT(child->pid(), 0);
    return child;
  }

  std::string installerIdentifier_;
};

// Quitting the running copies of the installer's own identifier never
// reaches the installer itself nor a member of its process group; a copy
// outside them is asked to quit.
TEST_F(InstallerInstancesTest, QuittingRunningCopiesSparesTheInstallerAndItsGroup) {
  Prepare(nlohmann::json::object());
  const std::string member =
      MakeSampleBundle(dir_.path(), "Member.app", installerIdentifier_) + "/Contents/MacOS/Sample";
  const std::string stranger =
      MakeSampleBundle(dir_.path(), "Stranger.app", installerIdentifier_) + "/Contents/MacOS/Sample";
  struct Row {
    const char* name;
    bool memberRuns;    // a copy in the installer's process group
    bool strangerRuns;  // a copy in a process group of its own
  };
  const Row rows[] = {
      {"the installer alone", false, false},
      {"a copy in the installer's process group", true, false},
      {"a copy outside it", false, true},
  };
  // The installed copy carries the installer's own identifier.
  sampleIdentifier_ = installerIdentifier_;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NextRow();
    MakeSampleApp(installedApp());
    StartGate gate;
    auto installer = Launch({"--if-running=quit", "--no-launch"}, gate, row.name);
    std::unique_ptr<SampleCopy> memberCopy;
    std::unique_ptr<SampleCopy> strangerCopy;
    if (row.memberRuns) {
      memberCopy = std::make_unique<SampleCopy>(member, "polite",
                                                SampleStart{std::nullopt, installer->pid(), {}});
      ASSERT_TRUE(memberCopy->WaitReady());
      ASSERT_EQ(::getpgid(memberCopy->pid()), installer->pid());
    }
    if (row.strangerRuns) {
      strangerCopy = std::make_unique<SampleCopy>(stranger, "polite");
      ASSERT_TRUE(strangerCopy->WaitReady());
    }
    gate.Open();
    ASSERT_TRUE(installer->Wait(kRunMs));
    const ChildOutcome& outcome = installer->outcome();
    EXPECT_EQ(outcome.signal, 0) << "the installer was ended by a signal";
    EXPECT_EQ(outcome.exitCode, 3) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out.rfind("installed (exit 3): " + installedApp(), 0), 0u) << outcome.out;
    if (memberCopy) {
      EXPECT_TRUE(memberCopy->Ping()) << "the group member was signalled";
    }
    if (strangerCopy) {
      const pid_t pid = strangerCopy->pid();
      ASSERT_TRUE(WaitUntil([pid] { return ProcessState(pid) == 'Z'; }))
          << "the copy outside the group was not asked to quit";
      const int status = strangerCopy->Reap();
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }
  }
}

// Two installers of the same bundle started at the same instant: exactly
// one goes on, the other brings it forward and ends with 2. The version
// answer is held back so that the one going on is still at its query while
// the other decides; once seen there it is killed, and the next round shows
// that no lock outlived it.
TEST_F(InstallerInstancesTest, OfTwoStartedTogetherExactlyOneGoesOn) {
  Prepare({{"delayMs", 5000}});
  sampleIdentifier_ = installerIdentifier_ + ".installed";
  MakeSampleApp(installedApp());
  const std::vector<std::string> flags = {"--if-installed=cancel", "--no-launch"};
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StartGate gate;
    std::unique_ptr<InstallerChild> pair[] = {
        Launch(flags, gate, "round" + std::to_string(round) + "a"),
        Launch(flags, gate, "round" + std::to_string(round) + "b")};
    gate.Open();
    const int first = WaitForFirstEnd({pair[0].get(), pair[1].get()}, kRunMs);
    ASSERT_GE(first, 0) << "neither installer ended";
    InstallerChild& stopped = *pair[first];
    InstallerChild& goingOn = *pair[1 - first];
    EXPECT_EQ(stopped.outcome().exitCode, 2) << stopped.outcome().err;
    EXPECT_EQ(stopped.outcome().out, "already-running (exit 2)\n");
    // The other is past the check: its version query reached the service.
    EXPECT_TRUE(WaitUntil([&] {
      return goingOn.Ended() || ConnectedToPort(goingOn.pid(), service_->httpsPort());
    }));
    EXPECT_FALSE(goingOn.Ended()) << "both ended; the other with " << goingOn.outcome().exitCode
                                  << ": " << goingOn.outcome().out;
    goingOn.Kill();
  }
  // Alone and without the delay, an installer goes on to its end.
  ASSERT_TRUE(service_->Control("release", {{"package", "Zarvek.zip"}, {"number", "1.0.0"}}));
  StartGate gate;
  auto alone = Launch(flags, gate, "alone");
  gate.Open();
  ASSERT_TRUE(alone->Wait(kRunMs));
  EXPECT_EQ(alone->outcome().exitCode, 1) << alone->outcome().err;
  EXPECT_EQ(alone->outcome().out.rfind("cancelled (exit 1)", 0), 0u) << alone->outcome().out;
}

}  // namespace
}  // namespace zarvek::testing
