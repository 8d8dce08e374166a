// The lexical checks behind ZIP extraction and the disk-image mends.

#include "path_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_test_support.h"

namespace zarvek::tools {
namespace {

// Empty and "." components drop out, so "./a//b/./c/" comes back as "a/b/c", while ".." is refused
// even where it would stay inside, as in "a/..". Backslashes and drive prefixes are refused too,
// and so is a name that leaves no component, such as "./".
TEST(PathChecks, EntryNames) {
  struct Case {
    const char* name;
    const char* joined;  // nullptr when refused
  };
  const Case cases[] = {
      {"Zarvek.app/Contents/Info.plist", "Zarvek.app/Contents/Info.plist"},
      {"./a//b/./c/", "a/b/c"},
      {"dir/", "dir"},
      {"..foo/bar..", "..foo/bar.."},
      {"", nullptr},
      {"/etc/passwd", nullptr},
      {"a/../../b", nullptr},
      {"a/..", nullptr},
      {"..", nullptr},
      {"./", nullptr},
      {"..\\..\\evil", nullptr},
      {"a\\txt", nullptr},
      {"C:/evil", nullptr},
      {"c:evil", nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::string> parts;
    std::string why;
    const bool ok = SplitEntryName(c.name, parts, why);
    EXPECT_EQ(ok, c.joined != nullptr) << c.name;
    if (ok) {
      EXPECT_EQ(JoinComponents(parts, parts.size()), c.joined) << c.name;
    } else {
      EXPECT_FALSE(why.empty()) << c.name;
    }
  }
}

// The link's own name is the last of its parts, so a target is read from the folder holding the
// link. For "a/b/l" that is two levels down: "../../x" climbs to the root and passes, and a third
// ".." leaves it.
TEST(PathChecks, LinkTargetsReadAsText) {
  struct Case {
    const char* link;
    const char* target;
    bool inside;
  };
  const Case cases[] = {
      {"F.framework/Versions/Current", "A", true},
      {"F.framework/F", "Versions/Current/F", true},
      {"a/b/l", "../../x", true},
      {"a/b/l", "../../../x", false},
      {"l", "..", false},
      {"l", ".", true},
      {"a/l", "b/../../c", true},
      {"a/l", "b/../../../c", false},
      {"l", "/etc", false},
      {"l", "", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> parts;
    std::string why;
    ASSERT_TRUE(SplitEntryName(c.link, parts, why));
    EXPECT_EQ(LinkTargetStaysInside(parts, c.target), c.inside) << c.link << " -> " << c.target;
  }
}

TEST(PathChecks, ResolutionFollowsLinksOnDisk) {
  testing::TempDir root;
  testing::MakeDirs(root / "d1/d2");
  testing::MakeLink("../..", root / "d1/d2/b");   // the root
  testing::MakeLink("b/..", root / "d1/d2/c");    // the root's parent
  testing::MakeLink("b/d1", root / "d1/d2/e");    // back inside
  testing::MakeLink("loop2", root / "loop1");
  testing::MakeLink("loop1", root / "loop2");
  testing::MakeLink("/tmp", root / "abs");
  EXPECT_TRUE(ResolveInsideRoot(root.path(), "d1/d2/b"));
  // Read as text, "b/.." in d1/d2 would be d1/d2 again. Following b to the root first shows that
  // the ".." then steps outside.
  EXPECT_FALSE(ResolveInsideRoot(root.path(), "d1/d2/c"));
  EXPECT_TRUE(ResolveInsideRoot(root.path(), "d1/d2/e/d2/b"));
  // A component that does not exist is no failure in itself, and the ".." takes it back.
  EXPECT_TRUE(ResolveInsideRoot(root.path(), "d1/missing/../d2"));
  EXPECT_FALSE(ResolveInsideRoot(root.path(), "loop1"));
  EXPECT_FALSE(ResolveInsideRoot(root.path(), "abs"));
}

// Stricter than SplitEntryName, which tidies "./a", "a//b" and "a/" where this check refuses them.
// Dots count only as a whole component, so "..a/b.." passes.
TEST(PathChecks, PlainRelativePaths) {
  for (const char* path : {"a", "a/b", "Volume Name/file:stream", "..a/b.."})
    EXPECT_TRUE(IsPlainRelativePath(path)) << path;
  for (const char* path : {"", "/a", "a//b", "a/", "./a", "a/./b", "..", "a/../b", "a/.."})
    EXPECT_FALSE(IsPlainRelativePath(path)) << path;
}

}  // namespace
}  // namespace zarvek::tools
