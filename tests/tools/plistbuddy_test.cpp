// The PlistBuddy stand-in: commands, messages, and the file's form kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crafted_plist.h"
#include "install/command_runner.h"
#include "install_test_support.h"
#include "platform/plist_file.h"
#include "tool_test_support.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;
using installer::platform::PlistFormat;
using tools::testing::Names;

// The output also carries the error text of a failed run, which the tests below search for
// messages.
struct Result {
  bool ok = false;
  int status = 0;
  std::string output;
};

// Passes all commands to one process, each behind its own "-c", with the file as the last
// argument. Later commands therefore see what earlier ones changed: {"Set :Count 12", "Print
// :Count"} prints 12 from a single run.
Result Buddy(const std::vector<std::string>& commands, const std::string& file) {
  std::vector<std::string> line = {BuildToolDir() + "/PlistBuddy"};
  for (const std::string& command : commands) {
    line.push_back("-c");
    line.push_back(command);
  }
  line.push_back(file);
  Result result;
  result.ok = installer::RunCommand(line, result.status, result.output);
  return result;
}

// The value types matter as much as the values: Count is an integer, so "twelve" is refused,
// Enabled is a boolean, so NO is read as false, and List is a container, which Set refuses.
const PlistEntries kSample = {
    {"Name", std::string("Zarvek")},
    {"Count", int64_t{3}},
    {"Enabled", true},
    {"List", PlistArray{}},
};

// Runs every row on a fresh copy of kSample in both file forms, so no row depends on another.
// Successful rows compare the whole output, failing rows only look for their message in it.
TEST(PlistBuddy, CommandTable) {
  struct Row {
    std::vector<std::string> commands;
    bool ok;
    std::string output;     // exact, or the message part on failure
    std::string printAfter; // "Print" of the whole list afterwards (empty: skip)
  };
  const Row rows[] = {
      {{"Print :Name"}, true, "Zarvek\n", ""},
      {{"Print :Count"}, true, "3\n", ""},
      {{"Print :Enabled"}, true, "true\n", ""},
      {{"Print :Missing"}, false, "Print: Entry, \":Missing\", Does Not Exist", ""},
      {{"Set :Name it's \"a\" $x"}, true, "", ""},
      {{"Set :Name it's \"a\" $x", "Print :Name"}, true, "it's \"a\" $x\n", ""},
      {{"Set :Count 12", "Print :Count"}, true, "12\n", ""},
      {{"Set :Count twelve"}, false, "Unrecognized Integer Format", ""},
      {{"Set :Enabled NO", "Print :Enabled"}, true, "false\n", ""},
      {{"Set :Missing x"}, false, "Set: Entry, \":Missing\", Does Not Exist", ""},
      {{"Set :List x"}, false, "Cannot Perform Set On Containers", ""},
      {{"Add :Name string other"}, false, "Add: \":Name\" Entry Already Exists", ""},
      {{"Add :Channel string two words", "Print :Channel"}, true, "two words\n", ""},
      {{"Add :Empty string", "Print :Empty"}, true, "\n", ""},
      {{"Add :N integer -4", "Print :N"}, true, "-4\n", ""},
      {{"Add :R real 1.5", "Print :R"}, true, "1.5\n", ""},
      {{"Add :D dict", "Add :D:Inner string v", "Print :D:Inner"}, true, "v\n", ""},
      {{"Add :List:0 string first", "Add :List:0 string zeroth", "Print :List:1"}, true,
       "first\n", ""},
      {{"Add :X date 2020"}, false, "Unrecognized Type: date", ""},
      {{"Add :Nope:Deeper string v"}, false, "Does Not Exist", ""},
      {{"Delete :Count", "Print :Count"}, false, "Print: Entry, \":Count\", Does Not Exist", ""},
      {{"Delete :Missing"}, false, "Delete: Entry, \":Missing\", Does Not Exist", ""},
      {{"Frobnicate :Name"}, false, "Unrecognized Command: Frobnicate", ""},
  };
  // An edit must keep the form it found: an XML list stays XML and a binary one stays binary.
  for (PlistFormat format : {PlistFormat::kXml, PlistFormat::kBinary}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.commands.front() + (format == PlistFormat::kXml ? " (xml)" : " (binary)"));
      TempDir dir;
      std::string file = dir / "Info.plist";
      WriteDictPlist(file, kSample, format);
      // Kept for the failing rows. In "Delete :Count" followed by "Print :Count" the deletion
      // succeeds and the print fails, and the file must still hold Count, so the commands of a run
      // take effect together or not at all.
      std::string before = ReadFile(file);
      Result result = Buddy(row.commands, file);
      EXPECT_EQ(result.ok, row.ok) << result.output;
      if (row.ok) {
        EXPECT_EQ(result.output, row.output);
      } else {
        EXPECT_NE(result.output.find(row.output), std::string::npos) << result.output;
        EXPECT_EQ(ReadFile(file), before);  // a failed run writes nothing
      }
      // Read back with the installer's own parser, which shows that the file is still a valid list
      // as well as which form it has.
      auto read = installer::platform::ReadPlistFile(file);
      ASSERT_TRUE(read.root);
      EXPECT_EQ(read.format, format);
    }
  }
}

TEST(PlistBuddy, PrintsContainers) {
  TempDir dir;
  std::string file = dir / "Info.plist";
  WriteDictPlist(file, {{"A", std::string("x")}, {"L", PlistArray{}}});
  // "Print" without a path shows the whole list, including the element added by the command before
  // it. Index 0 of an empty array is a valid place to add, and each nesting level indents by four
  // spaces.
  Result result = Buddy({"Add :L:0 integer 5", "Print"}, file);
  ASSERT_TRUE(result.ok) << result.output;
  EXPECT_EQ(result.output, "Dict {\n    A = x\n    L = Array {\n        5\n    }\n}\n");
}

TEST(PlistBuddy, MissingFileIsCreatedAndBadFilesRefused) {
  TempDir dir;
  // Add creates the file when there is none. The second run starts from the disk, so it proves
  // that the first one saved its change.
  Result created = Buddy({"Add :ZarvekChannel string official"}, dir / "New.plist");
  ASSERT_TRUE(created.ok) << created.output;
  EXPECT_EQ(Buddy({"Print :ZarvekChannel"}, dir / "New.plist").output, "official\n");

  WriteFile(dir / "bad.plist", "not a plist at all");
  Result bad = Buddy({"Set :A b"}, dir / "bad.plist");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(ReadFile(dir / "bad.plist"), "not a plist at all");

  // An empty file name with no commands is a usage error, while "--help" goes in the file's place
  // and succeeds.
  Result usage = Buddy({}, "");
  EXPECT_FALSE(usage.ok);
  Result help = Buddy({}, "--help");
  EXPECT_TRUE(help.ok);
  EXPECT_NE(help.output.find("Delete Entry"), std::string::npos);
  // The help text must state the limits in force. The numbers come from the constants, so this
  // check follows when a limit changes.
  const auto& limits = installer::platform::kDefaultPlistLimits;
  for (std::size_t limit : {limits.maxBytes, limits.maxDepth, limits.maxNodes})
    EXPECT_NE(help.output.find(std::to_string(limit)), std::string::npos) << limit;
}

// Hostile files are refused unread, whole: no crash, no truncated key, no
// write, and nothing beside the file changes.
TEST(PlistBuddy, RefusesHostileFiles) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string command;
    std::string reason;
  };
  // The reasons spell out their limits as literal numbers, unlike the help check above, so a
  // changed limit has to be changed here too. 33554432 bytes are 32 MiB. The nested lists have
  // 200000 levels against the 128 allowed, and the same refusal is expected for Print, Delete and
  // Add.
  const Row rows[] = {
      {"value bomb", ValueBomb(), "Print :0:0:0:0:0:0",
       "The property list expands to more than 200000 values."},
      {"data bomb", DataBomb(), "Print :0:0:0:0:0",
       "The property list expands to more than 33554432 bytes of text and data."},
      {"XML 200000 levels", NestedXmlArrays(200'000), "Delete :9",
       "The property list nests deeper than 128 levels."},
      {"binary 200000 levels", NestedBinaryArrays(200'000), "Delete :9",
       "The property list nests deeper than 128 levels."},
      {"UTF-16 key with NUL, Print", DictWithUtf16Key({'A', 0, 'B'}), "Print",
       "The binary property list has a string with a NUL character (object 1)."},
      {"UTF-16 key with NUL, Add", DictWithUtf16Key({'A', 0, 'B'}), "Add :New string v",
       "The binary property list has a string with a NUL character (object 1)."},
      {"lone surrogate key, Add", DictWithUtf16Key({0xD800}), "Add :New string v",
       "The binary property list has a string that is not valid UTF-16 (object 1)."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::string file = dir / "work/Info.plist";
    WriteFile(file, row.bytes);
    fs::create_directories(dir / "victim/Sub");
    WriteDictPlist(dir / "victim/Info.plist", kSample);
    // The description holds content, mode and modification time in whole seconds, so a change to
    // the neighbouring folder shows up in one comparison.
    auto victim = tools::testing::DescribeTree(dir / "victim");
    Result result = Buddy({row.command}, file);
    EXPECT_EQ(result.status, 1);
    // The whole output is compared, so nothing may be printed before the refusal, not even part of
    // a value.
    EXPECT_EQ(result.output, "PlistBuddy: Error Reading File: " + file + ": " + row.reason + "\n");
    EXPECT_EQ(ReadFile(file), row.bytes);
    // A temporary file left beside the list would appear here as a second name.
    EXPECT_EQ(Names(dir / "work"), std::vector<std::string>{"Info.plist"});
    EXPECT_EQ(tools::testing::DescribeTree(dir / "victim"), victim);
  }
}

// Print walks containers without recursion; a list at the depth limit
// prints whole.
TEST(PlistBuddy, PrintsAListAtTheDepthLimit) {
  TempDir dir;
  // One level is left for the value inside the innermost array, so arrays and value together make
  // maxDepth levels.
  const std::size_t levels = installer::platform::kDefaultPlistLimits.maxDepth - 1;
  WriteFile(dir / "deep.plist", NestedXmlArrays(levels));
  std::string expected;
  // Array i is indented by i * 4 spaces, the value by levels * 4, and the closing braces count
  // back down. Two levels would give "Array {", "    Array {", "        true", "    }" and "}",
  // each on its own line.
  for (std::size_t i = 0; i < levels; ++i) expected += std::string(i * 4, ' ') + "Array {\n";
  expected += std::string(levels * 4, ' ') + "true\n";
  // The index is unsigned, so it is tested before it is decremented; a condition of i >= 0 would
  // never end the loop.
  for (std::size_t i = levels; i-- > 0;) expected += std::string(i * 4, ' ') + "}\n";
  Result result = Buddy({"Print"}, dir / "deep.plist");
  ASSERT_TRUE(result.ok) << result.output.substr(0, 200);
  EXPECT_EQ(result.output, expected);
}

// The file is replaced through a fresh temporary name: links planted beside
// it (as a hostile bundle could) are never written through.
TEST(PlistBuddy, NeverWritesThroughPlantedLinks) {
  TempDir dir;
  std::string file = dir / "Info.plist";
  WriteDictPlist(file, kSample);
  WriteFile(dir / "victim", "precious");
  // Names that are easy to guess for a temporary or backup file; each link leads to the victim, so
  // writing through one would change its content.
  for (const char* planted : {"Info.plist.zarvek-tmp", "Info.plist.tmp", "Info.plist~"})
    fs::create_symlink(dir / "victim", dir / planted);
  Result result = Buddy({"Set :Name changed"}, file);
  ASSERT_TRUE(result.ok) << result.output;
  EXPECT_EQ(ReadFile(dir / "victim"), "precious");
  EXPECT_EQ(Buddy({"Print :Name"}, file).output, "changed\n");
  // Renaming a planted link over the list would leave a link here, even if the content read
  // through it looked right.
  EXPECT_FALSE(fs::is_symlink(file));
}

}  // namespace
}  // namespace zarvek::testing
