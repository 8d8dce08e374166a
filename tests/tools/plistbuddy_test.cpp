// The PlistBuddy stand-in: commands, messages, and the file's form kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install/command_runner.h"
#include "install_test_support.h"
#include "platform/plist_file.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;
using installer::platform::PlistFormat;

struct Result {
  bool ok = false;
  int status = 0;
  std::string output;
};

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

const PlistEntries kSample = {
    {"Name", std::string("Zarvek")},
    {"Count", int64_t{3}},
    {"Enabled", true},
    {"List", PlistArray{}},
};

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
  for (PlistFormat format : {PlistFormat::kXml, PlistFormat::kBinary}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.commands.front() + (format == PlistFormat::kXml ? " (xml)" : " (binary)"));
      TempDir dir;
      std::string file = dir / "Info.plist";
      WriteDictPlist(file, kSample, format);
      std::string before = ReadFile(file);
      Result result = Buddy(row.commands, file);
      EXPECT_EQ(result.ok, row.ok) << result.output;
      if (row.ok) {
        EXPECT_EQ(result.output, row.output);
      } else {
        EXPECT_NE(result.output.find(row.output), std::string::npos) << result.output;
        EXPECT_EQ(ReadFile(file), before);  // a failed run writes nothing
      }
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
  Result result = Buddy({"Add :L:0 integer 5", "Print"}, file);
  ASSERT_TRUE(result.ok) << result.output;
  EXPECT_EQ(result.output, "Dict {\n    A = x\n    L = Array {\n        5\n    }\n}\n");
}

TEST(PlistBuddy, MissingFileIsCreatedAndBadFilesRefused) {
  TempDir dir;
  Result created = Buddy({"Add :ZarvekChannel string official"}, dir / "New.plist");
  ASSERT_TRUE(created.ok) << created.output;
  EXPECT_EQ(Buddy({"Print :ZarvekChannel"}, dir / "New.plist").output, "official\n");

  WriteFile(dir / "bad.plist", "not a plist at all");
  Result bad = Buddy({"Set :A b"}, dir / "bad.plist");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(ReadFile(dir / "bad.plist"), "not a plist at all");

  Result usage = Buddy({}, "");
  EXPECT_FALSE(usage.ok);
  Result help = Buddy({}, "--help");
  EXPECT_TRUE(help.ok);
  EXPECT_NE(help.output.find("Delete Entry"), std::string::npos);
}

// The file is replaced through a fresh temporary name: links planted beside
// it (as a hostile bundle could) are never written through.
TEST(PlistBuddy, NeverWritesThroughPlantedLinks) {
  TempDir dir;
  std::string file = dir / "Info.plist";
  WriteDictPlist(file, kSample);
  WriteFile(dir / "victim", "precious");
  for (const char* planted : {"Info.plist.zarvek-tmp", "Info.plist.tmp", "Info.plist~"})
    fs::create_symlink(dir / "victim", dir / planted);
  Result result = Buddy({"Set :Name changed"}, file);
  ASSERT_TRUE(result.ok) << result.output;
  EXPECT_EQ(ReadFile(dir / "victim"), "precious");
  EXPECT_EQ(Buddy({"Print :Name"}, file).output, "changed\n");
  EXPECT_FALSE(fs::is_symlink(file));
}

}  // namespace
}  // namespace zarvek::testing
