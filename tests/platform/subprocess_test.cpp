// Subprocess against real children: /bin/sh scripts that report what they
// were given (streams, environment, descriptors, folder, signals) and how
// they end.
#include "platform/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sample_copy.h"
#include "scoped_environment.h"
#include "temp_dir.h"

namespace zarvek::installer::platform {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// What one finished child left behind. The defaults match no normal exit, so a child that never
// started cannot pass for one that exited with 0.
struct Ran {
  std::string output;
  std::string errors;
  int exitCode = -1;
  int signal = 0;
  int shellStatus = -1;
};

// Starts the options' program, reads its pipes to their end and reaps it.
Ran RunToEnd(const SubprocessOptions& options) {
  std::string error;
  std::optional<Subprocess> child = Subprocess::Start(options, error);
  EXPECT_TRUE(child.has_value()) << error;
  Ran ran;
  if (!child) return ran;
  // The pipes are read before the child is reaped, because a child that has filled a pipe blocks
  // until someone reads it, and waiting for its end first could hang. The deadline is the largest
  // time there is, so only the end of the streams stops the reading.
  EXPECT_TRUE(child->Collect(&ran.output, &ran.errors, Subprocess::Clock::time_point::max()));
  EXPECT_TRUE(child->Reap());
  ran.exitCode = child->exitCode();
  ran.signal = child->signal();
  ran.shellStatus = child->shellStatus();
  return ran;
}

// Both streams are piped so that RunToEnd can compare them separately. Rows and tests change
// single options on top of this; input is left at its default.
SubprocessOptions Script(const std::string& script) {
  SubprocessOptions options;
  options.argv = {"/bin/sh", "-c", script};
  options.output = ChildStream::kPipe;
  options.errors = ChildStream::kPipe;
  return options;
}

// A descriptor of this process without close-on-exec, closed with the test.
class InheritableFd {
 public:
  InheritableFd() : fd_(::open("/dev/null", O_RDONLY)) {}
  ~InheritableFd() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

TEST(SubprocessTest, StreamsDescriptorsFolderAndSignals) {
  TempDir dir;
  const std::string log = dir / "log.txt";
  InheritableFd inheritable;
  // $$ is the shell's own pid, so the script looks into its own descriptor table for the number
  // that is open here. It finds the entry only if the descriptor came through the start.
  const std::string probe = "/proc/$$/fd/" + std::to_string(inheritable.get());
  // Close-on-exec keeps both ends out of the children by default. The write end reaches a script
  // only in the row that passes it on as descriptor 5.
  int passed[2];
  ASSERT_EQ(::pipe2(passed, O_CLOEXEC), 0);
  UniqueFd passedRead(passed[0]);
  UniqueFd passedWrite(passed[1]);

  struct Row {
    const char* name;
    std::string script;
    std::function<void(SubprocessOptions&)> adjust;
    std::string output;
    std::string errors;
    std::string logFile;  // expected content of log.txt; "-" when not written
  };
  // Each row starts from Script() and changes only what its adjust function sets. The scripts end
  // with status 0 in every row, including both outcomes of the descriptor probe, so the loop can
  // check one exit code for all.
  const std::vector<Row> rows = {
      {"output and errors apart", "echo out; echo err >&2", nullptr, "out\n", "err\n", "-"},
      {"errors with the output", "echo out; echo err >&2; echo again",
       [](SubprocessOptions& o) { o.errors = ChildStream::kWithOutput; }, "out\nerr\nagain\n",
       "", "-"},
      {"errors to /dev/null", "echo err >&2; echo out",
       [](SubprocessOptions& o) { o.errors = ChildStream::kNull; }, "out\n", "", "-"},
      {"input from /dev/null ends at once", "cat; echo done", nullptr, "done\n", "", "-"},
      {"output appended to a file", "echo new; echo err >&2",
       [&](SubprocessOptions& o) {
         // adjust runs after the loop has removed the log, so the old line is in place when the
         // child starts. Appending must keep it: "old", then "new", then "err", which follows the
         // output into the same file.
         WriteFile(log, "old\n");
         o.output = ChildStream::kFile;
         o.outputFile = log;
         o.appendToFiles = true;
         o.errors = ChildStream::kWithOutput;
       },
       "", "", "old\nnew\nerr\n"},
      {"output file truncated", "echo new",
       [&](SubprocessOptions& o) {
         WriteFile(log, "old old old\n");
         o.output = ChildStream::kFile;
         o.outputFile = log;
       },
       "", "", "new\n"},
      {"a passed descriptor under its own number", "echo passed >&5; echo out",
       [&](SubprocessOptions& o) { o.passedDescriptors = {{passedWrite.get(), 5}}; }, "out\n", "",
       "-"},
      {"inherited descriptors stay by default", "[ -e " + probe + " ] && echo open || echo closed",
       nullptr, "open\n", "", "-"},
      {"other descriptors closed", "[ -e " + probe + " ] && echo open || echo closed",
       [](SubprocessOptions& o) { o.closeOtherDescriptors = true; }, "closed\n", "", "-"},
      {"other descriptors closed, with fork", "[ -e " + probe + " ] && echo open || echo closed",
       [](SubprocessOptions& o) {
         o.closeOtherDescriptors = true;
         // Asking for a signal at the starter's end makes the child start with fork, so this row
         // repeats the one above on the other start path.
         o.starterEndSignal = SIGKILL;
       },
       "closed\n", "", "-"},
      {"working folder", "pwd", [](SubprocessOptions& o) { o.workingFolder = "/"; }, "/\n", "",
       "-"},
      {"working folder, with fork", "pwd",
       [](SubprocessOptions& o) {
         o.workingFolder = "/";
         o.starterEndSignal = SIGKILL;
       },
       "/\n", "", "-"},
      {"an ignored signal stays ignored", "kill -USR2 $$; echo alive", nullptr, "alive\n", "",
       "-"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what an earlier row wrote, otherwise a "-" row would find a log that its own child
    // never made.
    std::filesystem::remove(log);
    SubprocessOptions options = Script(row.script);
    if (row.adjust) row.adjust(options);
    ::signal(SIGUSR2, SIG_IGN);
    // An ignored signal stays ignored across exec, and the last row relies on that: its shell
    // sends itself SIGUSR2 and lives on to print "alive". The default is put back afterwards so
    // that later tests start from a known state.
    const Ran ran = RunToEnd(options);
    ::signal(SIGUSR2, SIG_DFL);
    EXPECT_EQ(ran.output, row.output);
    EXPECT_EQ(ran.errors, row.errors);
    EXPECT_EQ(ran.exitCode, 0);
    if (row.logFile == "-") {
      EXPECT_FALSE(std::filesystem::exists(log));
    } else {
      EXPECT_EQ(ReadFile(log), row.logFile);
    }
  }
  // The passed row wrote to the pipe whose other end only this test holds.
  passedWrite.Reset();
  // Zeroed, so the 7 bytes of "passed" and its newline are already terminated for the string
  // comparison. With the write end closed first, a row that wrote nothing would give a read of 0
  // instead of a hang.
  char text[16] = {};
  EXPECT_EQ(::read(passedRead.get(), text, sizeof text), 7);
  EXPECT_STREQ(text, "passed\n");
}

// The counterpart of the ignored-signal row above: with the default action restored, SIGUSR2 kills
// the shell before it reaches echo. The output is therefore empty, there is no exit code, and the
// shell status is 128 plus the signal number. Both start paths must behave alike.
TEST(SubprocessTest, DefaultSignalsUndoWhatThisProcessIgnores) {
  for (const bool withFork : {false, true}) {
    SCOPED_TRACE(withFork ? "fork" : "posix_spawn");
    SubprocessOptions options = Script("kill -USR2 $$; echo alive");
    options.defaultSignals = true;
    if (withFork) options.starterEndSignal = SIGKILL;
    ::signal(SIGUSR2, SIG_IGN);
    const Ran ran = RunToEnd(options);
    ::signal(SIGUSR2, SIG_DFL);
    EXPECT_EQ(ran.output, "");
    EXPECT_EQ(ran.signal, SIGUSR2);
    EXPECT_EQ(ran.exitCode, -1);
    EXPECT_EQ(ran.shellStatus, 128 + SIGUSR2);
  }
}

TEST(SubprocessTest, EnvironmentEdits) {
  // The three variables cover the starting states a change can meet: one to keep or replace, one
  // to remove, and one that is not set at all, whatever the environment of the test run holds.
  const testing::ScopedEnvironment kept("ZARVEK_SUBPROCESS_KEPT", "kept");
  const testing::ScopedEnvironment gone("ZARVEK_SUBPROCESS_GONE", "here");
  const testing::ScopedEnvironment unset("ZARVEK_SUBPROCESS_NEW", std::nullopt);
  struct Row {
    const char* name;
    std::vector<std::string> changes;
    bool clear;
    std::string output;
  };
  // The form ${NAME-unset} prints "unset" only for a variable that does not exist, so a removed
  // variable can be told from an empty one.
  const std::string show =
      "echo \"${ZARVEK_SUBPROCESS_KEPT-unset} ${ZARVEK_SUBPROCESS_GONE-unset} "
      "${ZARVEK_SUBPROCESS_NEW-unset}\"";
  // A change with '=' sets a variable and splits at the first '=', so NEW gets the value "a=b"; a
  // bare name removes the variable. In the second row KEPT becomes "other" and GONE disappears,
  // which prints "other unset a=b".
  const std::vector<Row> rows = {
      {"inherited", {}, false, "kept here unset\n"},
      {"set, replaced and removed",
       {"ZARVEK_SUBPROCESS_NEW=a=b", "ZARVEK_SUBPROCESS_KEPT=other", "ZARVEK_SUBPROCESS_GONE"},
       false, "other unset a=b\n"},
      {"a later change wins", {"ZARVEK_SUBPROCESS_NEW=1", "ZARVEK_SUBPROCESS_NEW=2"}, false,
       "kept here 2\n"},
      {"cleared, then set", {"ZARVEK_SUBPROCESS_NEW=only"}, true, "unset unset only\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SubprocessOptions options = Script(show);
    options.environmentChanges = row.changes;
    options.clearEnvironment = row.clear;
    EXPECT_EQ(RunToEnd(options).output, row.output);
  }
}

TEST(SubprocessTest, HowTheChildEnded) {
  struct Row {
    const char* script;
    int exitCode;
    int signal;
    int shellStatus;
  };
  // An exit code and a signal exclude each other: the one that does not apply reads -1 or 0. The
  // shell status folds both into one number, so SIGTERM, which is 15, gives 143.
  const Row rows[] = {
      {"exit 0", 0, 0, 0},
      {"exit 3", 3, 0, 3},
      {"kill -TERM $$", -1, SIGTERM, 128 + SIGTERM},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    const Ran ran = RunToEnd(Script(row.script));
    EXPECT_EQ(ran.exitCode, row.exitCode);
    EXPECT_EQ(ran.signal, row.signal);
    EXPECT_EQ(ran.shellStatus, row.shellStatus);
  }
}

TEST(SubprocessTest, ProgramsThatCannotRun) {
  const std::string missing = "/nonexistent/zarvek-no-such-program";
  SubprocessOptions options;
  options.argv = {missing};
  Subprocess::StartError failure;
  EXPECT_FALSE(Subprocess::Start(options, failure).has_value());
  EXPECT_EQ(failure.number, ENOENT);
  EXPECT_FALSE(failure.noReaper);
  EXPECT_NE(failure.text.find(missing), std::string::npos) << failure.text;

  // Started with fork, the program's absence shows in the child's status.
  options.starterEndSignal = SIGKILL;
  // Here Start succeeds because the fork itself worked; the exec fails later, inside the child,
  // which then ends with 127 as a shell reports a command it cannot find.
  std::optional<Subprocess> forked = Subprocess::Start(options, failure);
  ASSERT_TRUE(forked.has_value()) << failure.text;
  ASSERT_TRUE(forked->Reap());
  EXPECT_EQ(forked->exitCode(), 127);

  // Looked up on PATH only when asked.
  for (const bool searchPath : {false, true}) {
    SCOPED_TRACE(searchPath ? "PATH" : "no PATH");
    SubprocessOptions bare;
    bare.argv = {"sh", "-c", "exit 7"};
    bare.searchPath = searchPath;
    std::optional<Subprocess> child = Subprocess::Start(bare, failure);
    // The name has no slash, so without the PATH search it is only a file name in the working
    // folder, and the start must fail.
    ASSERT_EQ(child.has_value(), searchPath) << failure.text;
    if (!child) continue;
    ASSERT_TRUE(child->Reap());
    EXPECT_EQ(child->exitCode(), 7);
  }
}

// The pid the script printed as its first line.
pid_t FirstLinePid(Subprocess& child) {
  // Reads byte by byte up to the newline and leaves later output in the pipe. When the child ends
  // without printing, the text is empty and the result is -1.
  std::string text;
  char c = 0;
  while (::read(child.outputFd(), &c, 1) == 1 && c != '\n') text += c;
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

TEST(SubprocessTest, KillReachesTheOwnGroupAndNothingElse) {
  for (const bool ownGroup : {true, false}) {
    SCOPED_TRACE(ownGroup ? "own group" : "inherited group");
    // The shell prints the pid of its background sleep and then waits, so both processes are alive
    // when Kill is called. The sleep shows whether the signal reached the group or just the child.
    SubprocessOptions options = Script("sleep 1000 & echo $!; wait");
    if (ownGroup) options.group = SubprocessOptions::Group::kOwnGroup;
    std::string error;
    std::optional<Subprocess> child = Subprocess::Start(options, error);
    ASSERT_TRUE(child.has_value()) << error;
    const pid_t grandchild = FirstLinePid(*child);
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(::getpgid(grandchild), ownGroup ? child->pid() : ::getpgrp());
    child->Kill(SIGKILL);
    ASSERT_TRUE(child->Reap());
    EXPECT_EQ(child->signal(), SIGKILL);
    if (ownGroup) {
      // The shell is dead, so the sleep now belongs to another parent. Whether that parent has
      // reaped it yet is a matter of timing, so gone and zombie both count as killed.
      EXPECT_TRUE(testing::WaitUntil([&] {
        const char state = testing::ProcessState(grandchild);
        return state == '\0' || state == 'Z';
      }));
    } else {
      // Signal 0 only tests that the process exists. The surviving sleep is then killed by hand,
      // or it would outlast the test.
      EXPECT_EQ(::kill(grandchild, 0), 0) << "the group of the test was signalled";
      ::kill(grandchild, SIGKILL);
    }
  }
}

TEST(SubprocessTest, CollectStopsAtTheDeadlineAndTheDestructorEndsTheGroup) {
  SubprocessOptions options = Script("echo started; sleep 1000 & wait");
  options.group = SubprocessOptions::Group::kOwnGroup;
  std::string error;
  pid_t pid = -1;
  {
    std::optional<Subprocess> child = Subprocess::Start(options, error);
    ASSERT_TRUE(child.has_value()) << error;
    pid = child->pid();
    std::string output;
    // The deadline is already reached, while the shell and its sleep still hold the pipe open.
    // Collect must give up with false and leave the child running.
    EXPECT_FALSE(child->Collect(&output, nullptr, Subprocess::Clock::now()));
    EXPECT_FALSE(child->Ended());
    EXPECT_EQ(::getpgid(pid), pid);
  }
  // Reaped, not left a zombie; its group killed (the sleep, reparented,
  // goes once its new parent reaps it).
  EXPECT_EQ(testing::ProcessState(pid), '\0');
  // A negative pid addresses the whole group, whose id is the child's pid as checked above. The
  // call fails once no member is left.
  EXPECT_TRUE(testing::WaitUntil([pid] { return ::kill(-pid, 0) != 0; }));
}

TEST(SubprocessTest, TheStartGateHoldsTheProgramUntilItOpens) {
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  UniqueFd gateRead(gate[0]);
  UniqueFd gateWrite(gate[1]);
  SubprocessOptions options = Script("echo through");
  options.startGateFd = gateRead.get();
  std::string error;
  std::optional<Subprocess> child = Subprocess::Start(options, error);
  ASSERT_TRUE(child.has_value()) << error;
  // Blocked at the gate, so still this test's program, not the shell.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // /proc/<pid>/exe names the program a process is running, and it changes only at exec. As long
  // as it equals this test's own link, the shell has not been started.
  const std::string exe = "/proc/" + std::to_string(child->pid()) + "/exe";
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink(exe, ec).string(), self) << ec.message();
  EXPECT_FALSE(child->Ended());
  // Closing the write end opens the gate; no byte has to be sent.
  gateWrite.Reset();
  std::string output;
  EXPECT_TRUE(child->Collect(&output, nullptr, Subprocess::Clock::time_point::max()));
  ASSERT_TRUE(child->Reap());
  EXPECT_EQ(output, "through\n");
  EXPECT_EQ(child->exitCode(), 0);
}

TEST(SubprocessTest, ABackgroundReaperLeavesNoZombie) {
  SubprocessOptions options;
  options.argv = {"/bin/true"};
  options.reapInBackground = true;
  std::string error;
  std::optional<Subprocess> child = Subprocess::Start(options, error);
  ASSERT_TRUE(child.has_value()) << error;
  const pid_t pid = child->pid();
  ASSERT_GT(pid, 0);
  // Nothing here calls Reap, so the pid can vanish from /proc only if the background reaper
  // collected it; an unreaped child would stay at 'Z' until the wait runs out.
  EXPECT_TRUE(testing::WaitUntil([pid] { return testing::ProcessState(pid) == '\0'; }));
}

}  // namespace
}  // namespace zarvek::installer::platform
