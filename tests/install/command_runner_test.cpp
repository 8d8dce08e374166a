/*
 * Checks how an argument vector becomes one shell command line, how that line is run, and how its
 * end is turned into an exit code. BuildCommandLine and DecodeWaitStatus are compared with tables,
 * while RunCommand starts real programs. Arguments are checked by a round trip: a helper program
 * prints what it received in hex and DecodeArgs rebuilds the list.
 */
#include "install/command_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace zarvek::installer {
namespace {

// Decodes what print_args printed back into the argument list.
std::vector<std::string> DecodeArgs(const std::string& output) {
  std::istringstream in(output);
  std::size_t count = 0;
  in >> count;
  std::vector<std::string> args;
  std::string hex;
  // Takes the rest of the count line; otherwise the first argument would be read as an empty one.
  std::getline(in, hex);
  // An empty argument is an empty line and is kept. Output that ends early gives a shorter list,
  // so the caller's comparison fails.
  for (std::size_t i = 0; i < count && std::getline(in, hex); ++i) {
    std::string arg;
    // Two hex digits make one byte, so a newline inside an argument arrives as "0a" and can't be
    // taken for the end of a line.
    for (std::size_t j = 0; j + 1 < hex.size(); j += 2)
      arg += static_cast<char>(std::stoi(hex.substr(j, 2), nullptr, 16));
    args.push_back(arg);
  }
  return args;
}

TEST(CommandLineQuoting, PlainAndQuotedForms) {
  struct Row {
    std::vector<std::string> args;
    std::string line;
  };
  // A single quote can't stand inside single quotes, so the quoting closes them, adds an escaped
  // quote and opens them again. Characters such as ~, $ and non-ASCII bytes put the whole argument
  // in quotes.
  const Row rows[] = {
      {{"/usr/bin/ditto", "-x", "-k"}, "/usr/bin/ditto -x -k"},
      {{"a@b%c+d=e:f,g.h/i-j_k"}, "a@b%c+d=e:f,g.h/i-j_k"},
      {{""}, "''"},
      {{"a b"}, "'a b'"},
      {{"it's"}, "'it'\\''s'"},
      {{"'"}, "''\\'''"},
      {{"~"}, "'~'"},
      {{"$HOME"}, "'$HOME'"},
      {{"x", "", "y"}, "x '' y"},
      {{"\xc3\xa9"}, "'\xc3\xa9'"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(BuildCommandLine(row.args), row.line) << row.line;
  }
}

// Every argument must reach the program unchanged and as one argument. The
// rows that a shell would run as commands aim at this test's own folder,
// which must stay empty.
TEST(RunCommand, ArgumentsReachTheToolUnchanged) {
  testing::TempDir dir;
  const std::string marker = dir / "pwned";
  const std::vector<std::string> rows[] = {
      {"plain"},
      {"with space", "two  spaces", " lead", "trail "},
      {"it's", "''", "a\"b", "\"", "back\\slash"},
      {";", "a;b", "$HOME", "`id`", "*", "?", "(x)", "a|b", "a&b", "<x>", "#c", "!x", "{a,b}",
       "~"},
      {"$(touch " + marker + ")", "`touch " + marker + "`", "; touch " + marker,
       "x' ; touch " + marker + "; echo '", "\"; touch " + marker + "; echo \"",
       "a\ntouch " + marker, "a && touch " + marker, "| tee " + marker, ">" + marker,
       "2>" + marker},
      {""},
      {"", "", "middle", ""},
      {"new\nline", "tab\there", "\xc3\xa9t\xc3\xa9"},
      {"--opt=value", "-x", "-"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args = {ZARVEK_PRINT_ARGS};
    args.insert(args.end(), row.begin(), row.end());
    int exitCode = -5;
    std::string output;
    ASSERT_TRUE(RunCommand(args, exitCode, output)) << BuildCommandLine(args);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(DecodeArgs(output), row) << BuildCommandLine(args);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(RunCommand, OutcomeTable) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    bool ok;
    int exitCode;
    std::string output;
  };
  // Success means status 0 alone, and the output is handed back on failure too. In the zero byte
  // row the program writes ab, a zero byte, cd, newline, ef, newline; everything from the zero
  // byte through its newline is lost, which joins ab and ef.
  const Row rows[] = {
      {"status 0", {"/bin/sh", "-c", "echo out"}, true, 0, "out\n"},
      {"status 3", {"/bin/sh", "-c", "echo some; exit 3"}, false, 3, "some\n"},
      {"stderr only", {"/bin/sh", "-c", "echo bad >&2; exit 1"}, false, 1, "bad\n"},
      {"both streams in order", {"/bin/sh", "-c", "echo a; echo b >&2; echo c"}, true, 0,
       "a\nb\nc\n"},
      {"zero byte cuts the piece", {"/usr/bin/printf", "ab\\000cd\\nef\\n"}, true, 0, "abef\n"},
      {"status 255", {"/bin/sh", "-c", "exit 255"}, false, 255, ""},
  };
  for (const Row& row : rows) {
    int exitCode = -5;
    std::string output = "previous";
    EXPECT_EQ(RunCommand(row.args, exitCode, output), row.ok) << row.name;
    EXPECT_EQ(exitCode, row.exitCode) << row.name;
    EXPECT_EQ(output, row.output) << row.name;
  }
}

TEST(RunCommand, MissingToolIsReportedByTheShell) {
  int exitCode = 0;
  std::string output;
  EXPECT_FALSE(RunCommand({"/nonexistent/zarvek-tool", "x"}, exitCode, output));
  // 127 is the shell's status for a command it can't find. The message is the shell's own wording,
  // so just the tool's name is looked for.
  EXPECT_EQ(exitCode, 127);
  EXPECT_NE(output.find("zarvek-tool"), std::string::npos) << output;
}

TEST(RunCommand, EmptyVectorLeavesOutputAlone) {
  int exitCode = 0;
  std::string output = "kept";
  EXPECT_FALSE(RunCommand({}, exitCode, output));
  // Nothing was run, so the code is one that no exit status, 0 to 255, can equal.
  EXPECT_EQ(exitCode, -1);
  EXPECT_EQ(output, "kept");
}

TEST(RunCommand, LongOutputAndLongLinesAreCapturedInFull) {
  // 20000 lines and one line of 50000 bytes: both beyond the read buffer.
  int exitCode = 0;
  std::string output;
  ASSERT_TRUE(RunCommand({"/bin/sh", "-c",
                          "i=0; while [ $i -lt 20000 ]; do echo line$i; i=$((i+1)); done; "
                          "head -c 50000 /dev/zero | tr '\\0' x; echo"},
                         exitCode, output));
  std::string expected;
  for (int i = 0; i < 20000; ++i) expected += "line" + std::to_string(i) + "\n";
  expected += std::string(50000, 'x') + "\n";
  // The numbered lines take 188890 bytes and the long one 50001, so 238891 in all. EXPECT_TRUE on
  // the next line keeps a mismatch from printing both strings.
  EXPECT_EQ(output.size(), expected.size());
  EXPECT_TRUE(output == expected);
}

TEST(RunCommand, CommandEndedBySignal) {
  int exitCode = 0;
  std::string output;
  EXPECT_FALSE(RunCommand({"/bin/sh", "-c", "echo before; kill -TERM $$"}, exitCode, output));
  // The shell either passes the signal on (raw status) or reports 128 + 15.
  EXPECT_TRUE(exitCode == SIGTERM || exitCode == 128 + SIGTERM) << exitCode;
  // The shell may add its own note ("Terminated") after what was printed.
  EXPECT_EQ(output.rfind("before\n", 0), 0u) << output;
}

TEST(WaitStatusDecoding, Table) {
  struct Row {
    int status;
    int exitCode;
  };
  // A normal exit gives the high byte, so 127 << 8 becomes 127; the other statuses pass through
  // unchanged, so 15 | 0x80 stays 0x8f. The result alone can't tell exit 9 from a SIGKILL.
  const Row rows[] = {
      {0, 0},                 // exited 0
      {1 << 8, 1},            // exited 1
      {127 << 8, 127},        // shell: not found
      {255 << 8, 255},        // exited 255
      {SIGKILL, SIGKILL},     // killed: the raw status
      {SIGTERM | 0x80, 0x8f}, // killed with a core dump: raw, core bit included
      {SIGSEGV, SIGSEGV},
      {(SIGSTOP << 8) | 0x7f, (SIGSTOP << 8) | 0x7f},  // stopped: raw
  };
  for (const Row& row : rows) {
    EXPECT_EQ(DecodeWaitStatus(row.status), row.exitCode) << row.status;
  }
}

}  // namespace
}  // namespace zarvek::installer
