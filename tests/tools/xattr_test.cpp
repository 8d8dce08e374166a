// xattr: macOS attribute names over Linux's "user." namespace, recursion
// without following links.

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tool_test_support.h"

namespace zarvek::tools::testing {
namespace {

ToolRun Xattr(const std::vector<std::string>& args) { return RunTool(ToolPath("xattr"), args); }

// The assertion only leaves this helper. The test is marked as failed but carries on, also when
// Set is called from the constructor of Tree.
void Set(const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << path;
}

// The "user." names of `path`, sorted.
std::vector<std::string> UserAttrs(const std::string& path) {
  char names[4096];
  const ssize_t n = llistxattr(path.c_str(), names, sizeof names);
  std::vector<std::string> out;
  for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1)
    if (std::strncmp(names + i, "user.", 5) == 0) out.emplace_back(names + i);
  std::sort(out.begin(), out.end());
  return out;
}

using Names_ = std::vector<std::string>;  // attribute names
// These are the names as Linux stores them. The tests hand the tool the macOS form without "user."
// and check the result against these.
const std::string kQuarantine = "user.com.apple.quarantine";
const std::string kOther = "user.com.example.keep";

// A bundle-like tree: two files with the quarantine attribute, one with
// another attribute too, and a link to a folder outside whose file carries
// the quarantine attribute and must never be touched.
struct Tree {
  TempDir dir;
  Tree() {
    MakeDirs(dir / "App.app/Contents/MacOS");
    MakeDirs(dir / "outside");
    WriteFile(dir / "App.app/Contents/Info.plist", "p");
    WriteFile(dir / "App.app/Contents/MacOS/App", "b", 0755);
    WriteFile(dir / "outside/file", "o");
    // The link sits inside the bundle, so a recursive run that followed it would reach
    // outside/file and strip its attribute.
    MakeLink(dir / "outside", dir / "App.app/Contents/Linked");
    Set(dir / "App.app/Contents/Info.plist", kQuarantine, "q");
    Set(dir / "App.app/Contents/MacOS/App", kQuarantine, "q");
    Set(dir / "App.app/Contents/MacOS/App", kOther, "k");
    Set(dir / "App.app", kQuarantine, "q");
    Set(dir / "outside/file", kQuarantine, "q");
  }
};

TEST(Xattr, RemovesRecursivelyWithoutFollowingLinks) {
  struct Case {
    std::vector<std::string> args;  // the path is appended
    Names_ plist, binary, bundle;
  };
  // Plain "-c" and "-d" change only the bundle folder itself, and "r" extends them to the files
  // below. Removing an attribute that no entry has still succeeds and changes nothing.
  const Case cases[] = {
      {{"-dr", "com.apple.quarantine"}, {}, {kOther}, {}},
      {{"-cr"}, {}, {}, {}},
      {{"-c"}, {kQuarantine}, {kQuarantine, kOther}, {}},
      {{"-d", "com.apple.quarantine"}, {kQuarantine}, {kQuarantine, kOther}, {}},
      {{"-dr", "com.example.absent"}, {kQuarantine}, {kQuarantine, kOther}, {kQuarantine}},
      // A Linux name is taken as it stands.
      {{"-dr", "user.com.example.keep"}, {kQuarantine}, {kQuarantine}, {kQuarantine}},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because the run removes attributes that the next case expects to
    // find.
    Tree tree;
    std::vector<std::string> args = c.args;
    args.push_back(tree.dir / "App.app");
    const ToolRun run = Xattr(args);
    // With "-cr" the arguments are the option and the path, two in all, so the second is left out
    // of the label; only with three is it an attribute name.
    const std::string label = args[0] + " " + (args.size() > 2 ? args[1] : "");
    EXPECT_EQ(run.status, 0) << label << ": " << run.err;
    EXPECT_EQ(UserAttrs(tree.dir / "App.app/Contents/Info.plist"), c.plist) << label;
    EXPECT_EQ(UserAttrs(tree.dir / "App.app/Contents/MacOS/App"), c.binary) << label;
    EXPECT_EQ(UserAttrs(tree.dir / "App.app"), c.bundle) << label;
    EXPECT_EQ(UserAttrs(tree.dir / "outside/file"), Names_{kQuarantine}) << label;
  }
}

TEST(Xattr, WritesPrintsAndListsUnderMacNames) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  ToolRun run = Xattr({"-w", "com.apple.quarantine", "0081;5f0b;Zarvek;", dir / "f"});
  ASSERT_EQ(run.status, 0) << run.err;
  char value[64];
  // Read with the system call and not with the tool, so a wrong name mapping can't cancel itself
  // out between writing and reading.
  const ssize_t n = lgetxattr((dir / "f").c_str(), kQuarantine.c_str(), value, sizeof value);
  EXPECT_EQ(std::string(value, n > 0 ? static_cast<size_t>(n) : 0), "0081;5f0b;Zarvek;");

  run = Xattr({"-p", "com.apple.quarantine", dir / "f"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "0081;5f0b;Zarvek;\n");
  // A path without an option lists the names, again without the "user." prefix.
  run = Xattr({dir / "f"});
  EXPECT_EQ(run.out, "com.apple.quarantine\n");

  run = Xattr({"-p", "com.example.absent", dir / "f"});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("xattr: "), std::string::npos);
}

TEST(Xattr, HelpAndUsageErrors) {
  EXPECT_EQ(Xattr({"--help"}).status, 0);
  // No arguments, "-d" without a name, "-w" without a value, and an unknown option. The first
  // element spells out its type because the list's element type is deduced from it; the braced
  // ones can't supply it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"-d"}, {"-w", "name"}, {"-q", "x"}}) {
    const ToolRun run = Xattr(args);
    EXPECT_NE(run.status, 0);
    // Searching backwards from position 0 can match only at the start, so the message must begin
    // with the tool's name.
    EXPECT_EQ(run.err.rfind("xattr: ", 0), 0u) << run.err;
  }
  // A path that does not exist must fail even when clearing, and the message has to name it.
  const ToolRun missing = Xattr({"-cr", "/nonexistent/zarvek"});
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("/nonexistent/zarvek"), std::string::npos);
}

}  // namespace
}  // namespace zarvek::tools::testing
