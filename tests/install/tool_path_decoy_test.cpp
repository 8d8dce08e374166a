#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "install/command_runner.h"
#include "install/install_manager.h"
#include "install_test_support.h"
#include "platform/plist_file.h"
#include "platform/runtime_settings.h"
#include "scoped_environment.h"
#include "udif_writer.h"
#include "volume_builder.h"

namespace zarvek::installer {
namespace {

namespace fs = std::filesystem;
using testing::ShellQuote;
using testing::TempDir;

constexpr const char* kTools[] = {"ditto", "hdiutil", "xattr", "codesign", "PlistBuddy"};

// Installs every package kind with a decoy of each tool first on PATH. A
// decoy only notes that it ran and claims success, so an installation that
// took one would lack its files, its channel or its seal. The tools come
// from the build's tool folder (no runtime folder is set).
TEST(ToolsAreNeverTakenFromPath, DecoysFirstOnPathStayUnused) {
  TempDir dir;
  const std::string decoys = dir / "decoys";
  const std::string decoyLog = dir / "decoys.log";
  for (const char* tool : kTools) {
    testing::WriteFile(decoys + "/" + tool,
                       "#!/bin/sh\necho \"$0 $*\" >> " + ShellQuote(decoyLog) + "\nexit 0\n",
                       0755);
  }
  const char* path = std::getenv("PATH");
  testing::ScopedEnvironment pathGuard("PATH", decoys + ":" + (path ? path : "/usr/bin:/bin"));
  testing::ScopedEnvironment volumesGuard("ZARVEK_VOLUMES_DIR", dir / "volumes");
  testing::ScopedEnvironment identityGuard("CODESIGN_IDENTITY", std::nullopt);
  // The copies' records stay in the test's folder.
  testing::ScopedEnvironment tmpGuard("TMPDIR", dir / "tmp");
  fs::create_directories(dir / "volumes");
  ASSERT_TRUE(platform::GetRuntimeSettings().toolDir.empty());

  // A command that looked the tools up by name would meet the decoys.
  for (const char* tool : kTools) {
    int exitCode = 0;
    std::string output;
    ASSERT_TRUE(RunCommand({"/bin/sh", "-c", std::string("command -v ") + tool}, exitCode, output));
    ASSERT_EQ(output, decoys + "/" + tool + "\n");
  }

  const std::string stage = dir / "stage";
  testing::BundleLayout layout;
  layout.payloadBytes = 1536 * 1024;  // above the package floor
  testing::MakeBundle(stage + "/Zarvek.app", layout);
  const std::string zip = dir / "Zarvek.zip";
  ASSERT_EQ(testing::Shell("cd " + ShellQuote(stage) + " && zip -q -y -r " + ShellQuote(zip) +
                           " ."),
            0);
  const std::string image = dir / "Zarvek.dmg";
  std::string error;
  ASSERT_TRUE(testing::BuildHybridVolume(stage, "Zarvek", dir / "volume.iso", error)) << error;
  ASSERT_TRUE(testing::WriteUdif(dir / "volume.iso", image, testing::UdifOptions{}, error))
      << error;

  InstallerConfig config;
  config.appName = "Zarvek.app";
  config.channel = "official";
  for (const std::string& package : {zip, image, stage + "/Zarvek.app"}) {
    SCOPED_TRACE(package);
    const std::string applications = dir / "Applications";
    fs::remove_all(applications);
    std::string installed;
    error.clear();
    ASSERT_TRUE(InstallManager().InstallPackage(package, config, applications, installed, error))
        << error;
    auto read = platform::ReadPlistFile(installed + "/Contents/Info.plist");
    ASSERT_TRUE(read.root);
    EXPECT_EQ(platform::DictString(read.root.get(), "ZarvekChannel"), "official");
    EXPECT_EQ(testing::ReadFile(installed + "/Contents/Resources/payload.bin").size(),
              layout.payloadBytes);
    std::string output;
    EXPECT_TRUE(testing::CodesignVerifies(installed, output)) << output;
    EXPECT_FALSE(fs::exists(decoyLog)) << testing::ReadFile(decoyLog);
  }
}

}  // namespace
}  // namespace zarvek::installer
