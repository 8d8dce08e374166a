// The installer killed (SIGKILL) while the copy tool is halfway through the
// new bundle, then run again: the install folder holds the old application
// or the new one, whole, never a mix, and the next run clears what the
// killed one left. The copy is held at its third file by an OpenGate on the
// temporary folder (a private tmpfs), where the copy reads from.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fault_fixture.h"
#include "install_test_support.h"
#include "open_gate.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kKillAtFile = 3;

bool Alive(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

using KillDuringCopyTest = FaultTest;

TEST_F(KillDuringCopyTest, NextRunFindsOneWholeApplicationAndClearsLeftovers) {
  StartWithZip();
  PrivateMounts* mounts = Mounts();
  if (IsSkipped()) return;
  std::string error;
  ASSERT_TRUE(mounts->MountTmpfs(tempDir_, 64 * 1024 * 1024, error)) << error;
  // Whether the kernel lets the copy be held is known before the first row:
  // a skip never follows a row that ran.
  if (!OpenGate::Watch(Seen(tempDir_), error)) GTEST_SKIP() << error;
  struct Case {
    const char* name;
    bool killCopyTool;  // the tool dies with the installer, or copies on alone
  };
  for (const Case c : {Case{"installer and copy tool killed", true},
                       Case{"installer killed, the copy tool finishes alone", false}}) {
    SCOPED_TRACE(c.name);
    NextRow();
    fs::remove_all(Seen(tempDir_ + "/ZarvekInstaller"));
    InstallOldCopy();
    const auto oldTree = Tree(installedPath());

    std::unique_ptr<OpenGate> gate = OpenGate::Watch(Seen(tempDir_), error);
    ASSERT_TRUE(gate) << error;
    std::unique_ptr<InstallerProcess> installer = Launch({"--no-launch"});
    ASSERT_TRUE(installer);
    const pid_t installerPid = installer->pid();
    int filesOpened = 0;
    pid_t copyTool = -1;
    const bool held = gate->RunUntil(
        [&](pid_t pid, const std::string&) {
          if (!IsBundleCopy(CommandLineOf(pid)) || ++filesOpened < kKillAtFile) return false;
          copyTool = pid;
          ::kill(installerPid, SIGKILL);
          if (c.killCopyTool) ::kill(pid, SIGKILL);
          return true;
        },
        [&] { return Alive(installerPid); }, 120000);
    gate.reset();
    Outcome killed;
    installer->Wait(killed);
    ASSERT_TRUE(held) << "the copy was never reached: " << killed.out << killed.err;
    EXPECT_EQ(killed.signal, SIGKILL);
    // The tool is not the test's child: wait until it is gone.
    EXPECT_TRUE(RunUntil([&] { return Gone(copyTool); }, 60000));

    EXPECT_EQ(Tree(installedPath()), oldTree) << "the old application changed";
    EXPECT_FALSE(Leftovers().empty()) << "the kill left no staging copy behind";
    // The killed run's extraction folders get a mark the next run must take
    // away with them; a folder the installer never listed must stay.
    const std::string folder = Seen(tempDir_ + "/ZarvekInstaller");
    std::vector<std::string> marks;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (!entry.path().filename().string().starts_with("extract_")) continue;
      marks.push_back(entry.path().string() + "/left-by-the-killed-run");
      std::ofstream(marks.back()) << "mark";
    }
    EXPECT_FALSE(marks.empty()) << "the killed run left no extraction folder";
    fs::create_directories(folder + "/extract_unlisted");

    const Outcome next = Run({"--no-launch"});
    EXPECT_EQ(next.exitCode, 3) << next.out << next.err;
    EXPECT_FALSE(fs::exists(installedPath() + "/Contents/Resources/old-only.txt"));
    std::string verify;
    EXPECT_TRUE(CodesignVerifies(installedPath(), verify)) << verify;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    for (const std::string& mark : marks) EXPECT_FALSE(fs::exists(mark)) << mark;
    EXPECT_TRUE(fs::is_directory(folder + "/extract_unlisted"));
  }
}

}  // namespace
}  // namespace zarvek::testing
