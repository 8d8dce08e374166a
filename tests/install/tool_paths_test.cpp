/*
 * Checks which folder ToolPath takes a tool from: the tools folder of the bundle the program runs
 * in, else the runtime folder, else the build's folder. The first two tests call ToolPath in this
 * process; the bundle case depends on where the executable lies, so it copies a probe program into
 * a bundle and reads what that prints.
 */
#include "platform/tool_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "install/command_runner.h"
#include "install_test_support.h"
#include "platform/runtime_settings.h"

namespace zarvek::installer {
namespace {

namespace fs = std::filesystem;
using platform::Tool;
using platform::ToolPath;

TEST(ToolPaths, NamesAndTheBuildFolder) {
  struct Row {
    Tool tool;
    const char* name;
  };
  const Row rows[] = {{Tool::kDitto, "ditto"},
                      {Tool::kHdiutil, "hdiutil"},
                      {Tool::kXattr, "xattr"},
                      {Tool::kCodesign, "codesign"},
                      {Tool::kPlistBuddy, "PlistBuddy"}};
  for (const Row& row : rows) {
    EXPECT_EQ(ToolPath(row.tool), testing::BuildToolDir() + "/" + row.name);
    EXPECT_TRUE(fs::exists(ToolPath(row.tool))) << row.name;
  }
}

TEST(ToolPaths, RuntimeFolderReplacesTheBuildFolder) {
  // The settings are shared by the whole process, so they are put back at the end; otherwise a
  // later test would look in "/opt/zarvek tools" instead of the build folder. The check in between
  // is an EXPECT, so a failure still reaches the restore.
  auto saved = platform::GetRuntimeSettings();
  auto settings = saved;
  settings.toolDir = "/opt/zarvek tools";
  platform::SetRuntimeSettings(settings);
  EXPECT_EQ(ToolPath(Tool::kXattr), "/opt/zarvek tools/xattr");
  platform::SetRuntimeSettings(saved);
}

// Run from a bundle, the installer takes the tools of its own bundle when
// the bundle has them, and never looks at PATH.
TEST(ToolPaths, InstallerBundleComesFirst) {
  struct Row {
    const char* name;
    bool bundleTools;
    std::string runtimeFolder;
    std::string expectedFolder;  // "@bundle" stands for <bundle>/Contents/MacOS/tools
  };
  const Row rows[] = {
      {"bundle tools win over the runtime folder", true, "/opt/runtime", "@bundle"},
      {"bundle tools without a runtime folder", true, "", "@bundle"},
      {"bundle without tools: runtime folder", false, "/opt/runtime", "/opt/runtime"},
      {"bundle without tools: build folder", false, "", testing::BuildToolDir()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    std::string bundle = dir / "Zarvek Installer.app";
    std::string macos = bundle + "/Contents/MacOS";
    fs::create_directories(macos);
    // The folder stays empty: its presence alone makes the bundle win, without a look at the tools
    // inside.
    if (row.bundleTools) fs::create_directories(macos + "/tools");
    fs::copy_file(ZARVEK_TOOL_PATH_PROBE, macos + "/probe");
    std::vector<std::string> args = {macos + "/probe"};
    // The probe sets a runtime folder when it gets an argument, so leaving the argument out tests
    // the unset case.
    if (!row.runtimeFolder.empty()) args.push_back(row.runtimeFolder);
    int exitCode = 0;
    std::string output;
    ASSERT_TRUE(RunCommand(args, exitCode, output)) << output;
    std::string folder = row.expectedFolder == "@bundle" ? macos + "/tools" : row.expectedFolder;
    EXPECT_EQ(output, folder + "/PlistBuddy\n");
  }
}

}  // namespace
}  // namespace zarvek::installer
