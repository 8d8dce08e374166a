#pragma once

// Helpers for the tool stand-in tests: run a built tool, make temporary
// trees, and describe a tree so two trees can be compared in one assertion.
// Temporary folders and whole files come from the common test helpers.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace zarvek::tools::testing {

using zarvek::testing::ReadFile;
using zarvek::testing::TempDir;
using zarvek::testing::WriteFile;

struct ToolRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// The built tool `name` (ditto, hdiutil, xattr) from the build's tool folder.
std::string ToolPath(const std::string& name);

// Runs `program` with `args`; standard output and error captured apart.
ToolRun RunTool(const std::string& program, const std::vector<std::string>& args);

void MakeDirs(const std::string& path);
void MakeLink(const std::string& target, const std::string& path);
void SetMtime(const std::string& path, time_t seconds);
bool Exists(const std::string& path);  // lstat succeeds
std::vector<std::string> Names(const std::string& folder);  // sorted, without . and ..
// The attribute names on `path` itself (a link is not followed), every
// namespace, sorted; empty when they cannot be listed.
std::vector<std::string> XattrNames(const std::string& path);

struct TreeOptions {
  bool times = true;
  bool xattrs = false;  // "user." attributes
};

// One line per entry below `root`, sorted by path: "f 0755 <content> <mtime>",
// "d 0755 <mtime>", "l -> <target>", and "user.x=<value>" lines when asked.
std::map<std::string, std::string> DescribeTree(const std::string& root,
                                                TreeOptions options = {});

// A bundle with a framework link chain, an executable and a resource, the
// shape every installer package carries.
void MakeSampleBundle(const std::string& appPath);

// A file or folder of the repository's test data (tests/data).
std::string TestData(const std::string& relative);

}  // namespace zarvek::tools::testing
