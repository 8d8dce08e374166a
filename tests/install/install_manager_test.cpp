#include "install/install_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "install_test_support.h"
#include "legacy_bundle_files.h"
#include "platform/plist_file.h"
#include "platform/runtime_settings.h"
#include "tool_test_support.h"
#include "udif_writer.h"
#include "volume_builder.h"

namespace zarvek::installer {
namespace {

namespace fs = std::filesystem;
using testing::BundleLayout;
using testing::MakeBundle;
using testing::ShellQuote;
using testing::TempDir;

constexpr std::size_t kPayload = 1536 * 1024;  // keeps every package above the floor

InstallerConfig Config() {
  InstallerConfig config;
  config.appName = "Zarvek.app";
  config.channel = "official";
  return config;
}

// One installation in a private work area: package folder, install folder
// and volumes folder, with a fixed clock and no signing identity around.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(packages());
    fs::create_directories(applications());
    fs::create_directories(volumes());
    ::setenv("ZARVEK_VOLUMES_DIR", volumes().c_str(), 1);
    ::unsetenv("CODESIGN_IDENTITY");
    auto settings = platform::GetRuntimeSettings();
    saved_ = settings;
    settings.tempDir = dir_ / "tmp";  // the copies' records stay in the work area
    settings.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
    platform::SetRuntimeSettings(settings);
  }
  void TearDown() override {
    platform::SetRuntimeSettings(saved_);
    ::unsetenv("ZARVEK_VOLUMES_DIR");
  }

  std::string packages() const { return dir_ / "ZarvekInstaller"; }
  std::string applications() const { return dir_ / "Applications"; }
  std::string volumes() const { return dir_ / "volumes"; }
  std::string target() const { return applications() + "/Zarvek.app"; }

  bool Install(const std::string& package, std::string& installed, std::string& error) {
    return InstallManager().InstallPackage(package, Config(), applications(), installed, error);
  }

  // A ZIP made by zip -y (links kept as links) of the given top-level entries.
  std::string Zip(const std::string& stage, const std::string& name) {
    std::string zip = packages() + "/" + name;
    EXPECT_EQ(testing::Shell("cd " + ShellQuote(stage) + " && zip -q -y -r " + ShellQuote(zip) +
                             " ."),
              0);
    return zip;
  }

  // A UDIF image (zlib chunks) of an ISO/HFS+ volume holding the folder.
  std::string Udif(const std::string& stage, const std::string& name,
                   const std::string& volumeName = "Zarvek") {
    std::string volume = dir_ / "volume.iso";
    std::string image = packages() + "/" + name;
    std::string error;
    EXPECT_TRUE(testing::BuildHybridVolume(stage, volumeName, volume, error)) << error;
    EXPECT_TRUE(testing::WriteUdif(volume, image, testing::UdifOptions{}, error)) << error;
    fs::remove(volume);
    return image;
  }

  // Mount folders still present in the volumes folder.
  std::vector<std::string> Mounted() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(volumes())) {
      std::string name = entry.path().filename().string();
      if (name[0] != '.') names.push_back(name);
    }
    return names;
  }

  // Everything an installed bundle must show.
  void ExpectInstalled(const std::string& identifier) {
    auto read = platform::ReadPlistFile(target() + "/Contents/Info.plist");
    ASSERT_TRUE(read.root);
    EXPECT_EQ(platform::DictString(read.root.get(), "ZarvekChannel"), "official");
    EXPECT_EQ(platform::DictString(read.root.get(), "CFBundleIdentifier"), identifier);
    EXPECT_TRUE(testing::UserXattrsBelow(target()).empty());
    std::string output;
    EXPECT_TRUE(testing::CodesignVerifies(target(), output)) << output;
  }

  TempDir dir_;
  platform::RuntimeSettings saved_;
};

TEST_F(InstallTest, PackageChecksAndKinds) {
  const std::string body(1 << 20, 'z');
  struct Row {
    const char* name;
    std::string bytes;
    std::string error;  // exact, or a prefix when it ends in ": "
  };
  const Row rows[] = {
      {"missing.zip", "", "Package file not found."},
      {"tiny.zip", "PK", "Downloaded package is too small (2 bytes)."},
      {"page.zip", "\r\n<HTML>" + body,
       "Downloaded package is not a valid installer file (server returned an HTML error page)."},
      {"Zarvek.pkg", body, "Unsupported package type: .pkg"},
      {"Zarvek", body, "Unsupported package type: ."},
      {"Zarvek.tar.GZ", body, "Unsupported package type: .gz"},
      {"broken.ZIP", testing::NoiseBytes(1 << 20, 3), "Failed to unzip package: "},
      {"broken.dmg", testing::NoiseBytes(1 << 20, 4), "Failed to mount DMG: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string package = packages() + "/" + row.name;
    if (std::string(row.name) != "missing.zip") testing::WriteFile(package, row.bytes);
    std::string installed = "unset";
    std::string error;
    EXPECT_FALSE(Install(package, installed, error));
    if (row.error.back() == ' ') {
      EXPECT_EQ(error.rfind(row.error, 0), 0u) << error;
      EXPECT_GT(error.size(), row.error.size()) << "the tool's output follows the prefix";
    } else {
      EXPECT_EQ(error, row.error);
    }
    EXPECT_EQ(installed, "unset");
  }
  EXPECT_TRUE(Mounted().empty());
}

TEST_F(InstallTest, ZipInstallsTheNamedBundleEndToEnd) {
  std::string stage = dir_ / "stage";
  BundleLayout layout;
  layout.payloadBytes = kPayload;
  MakeBundle(stage + "/Zarvek.app", layout);
  BundleLayout decoy;
  decoy.identifier = "com.example.decoy";
  MakeBundle(stage + "/Extras/Aaa.app", decoy);
  std::string zip = Zip(stage, "Zarvek.zip");

  std::string installed;
  std::string error;
  ASSERT_TRUE(Install(zip, installed, error)) << error;
  EXPECT_EQ(installed, target());
  ExpectInstalled("com.example.zarvek");
  EXPECT_EQ(fs::status(target() + "/Contents/MacOS/Zarvek").permissions() &
                fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(fs::read_symlink(target() + "/Contents/Frameworks/Engine.framework/Versions/Current"),
            "A");
  EXPECT_EQ(testing::ReadFile(target() + "/Contents/Frameworks/Engine.framework/Engine"),
            "engine code\n");
  // The extraction folder goes once the bundle is in place; the package is
  // the caller's and stays.
  EXPECT_FALSE(fs::exists(packages() + "/extract_1700000000"));
  EXPECT_TRUE(fs::exists(zip));
}

TEST_F(InstallTest, ZipWithoutABundle) {
  std::string stage = dir_ / "stage";
  testing::WriteFile(stage + "/README", testing::NoiseBytes(kPayload, 5));
  std::string installed = "unset";
  std::string error;
  EXPECT_FALSE(Install(Zip(stage, "Zarvek.zip"), installed, error));
  EXPECT_EQ(error, "Application bundle not found in package.");
  EXPECT_EQ(installed, "unset");
}

TEST_F(InstallTest, DiskImageInstallsUnderTheConfiguredNameAndIsDetached) {
  std::string stage = dir_ / "stage";
  BundleLayout layout;
  layout.identifier = "com.example.other";
  layout.payloadBytes = kPayload;
  MakeBundle(stage + "/Other.app", layout);
  std::string image = Udif(stage, "Zarvek.dmg");

  std::string installed;
  std::string error;
  ASSERT_TRUE(Install(image, installed, error)) << error;
  EXPECT_EQ(installed, target());
  ExpectInstalled("com.example.other");
  EXPECT_TRUE(Mounted().empty());
}

// The tool writes the attach output and the installer reads it with the
// property-list library: a mount point with characters XML escapes arrives
// decoded, and the image is detached from it.
TEST_F(InstallTest, DiskImageOnAVolumeNamedWithXmlCharacters) {
  std::string stage = dir_ / "stage";
  BundleLayout layout;
  layout.payloadBytes = kPayload;
  MakeBundle(stage + "/Zarvek.app", layout);
  std::string image = Udif(stage, "Zarvek.dmg", "R&D <1>");
  testing::ToolFolder tools;
  tools.Record("hdiutil");
  std::string installed;
  std::string error;
  ASSERT_TRUE(Install(image, installed, error)) << error;
  ExpectInstalled("com.example.zarvek");
  const std::vector<std::string> calls = tools.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], "hdiutil detach " + volumes() + "/R&D <1> -quiet");
  EXPECT_TRUE(Mounted().empty());
}

TEST_F(InstallTest, DiskImageWithoutABundleIsDetached) {
  std::string stage = dir_ / "stage";
  testing::WriteFile(stage + "/README.txt", testing::NoiseBytes(kPayload, 6));
  testing::ToolFolder tools;
  tools.Record("hdiutil");
  std::string installed = "unset";
  std::string error;
  EXPECT_FALSE(Install(Udif(stage, "Zarvek.dmg"), installed, error));
  EXPECT_EQ(error, "Application bundle not found in DMG.");
  EXPECT_EQ(installed, "unset");
  std::vector<std::string> calls = tools.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].rfind("hdiutil detach " + volumes(), 0), 0u) << calls[1];
  EXPECT_TRUE(Mounted().empty());
}

TEST_F(InstallTest, DiskImageIsDetachedWhenTheCopyFails) {
  std::string stage = dir_ / "stage";
  BundleLayout layout;
  layout.payloadBytes = kPayload;
  MakeBundle(stage + "/Zarvek.app", layout);
  std::string image = Udif(stage, "Zarvek.dmg");
  testing::ToolFolder tools;
  tools.Script("ditto", "echo 'ditto: no space left'\nexit 1\n");
  std::string installed = "unset";
  std::string error;
  EXPECT_FALSE(Install(image, installed, error));
  EXPECT_EQ(error, "Failed to copy app bundle: ditto: no space left\n");
  EXPECT_EQ(installed, "unset");
  EXPECT_TRUE(Mounted().empty());
}

// An image laid out as the desktop platform's tool lays out a partitioned
// disk (driver descriptor map, partition map, HFS+ volume, free space; chunk
// tables with data offsets other than zero; raw and zlib chunks), holding an
// application of another name, made in 2003's style, with a nested helper
// application.
TEST_F(InstallTest, DiskImageMadeOnTheDesktopPlatform) {
  std::string stage = dir_ / "stage";
  std::string app = stage + "/Sample.app";
  BundleLayout layout;
  layout.payloadBytes = kPayload;
  MakeBundle(app, layout);
  testing::WriteFile(app + "/Contents/Info.plist", testing::LegacyInfoPlist());
  testing::WriteFile(app + "/Contents/Resources/English.lproj/InfoPlist.strings",
                     testing::LegacyInfoPlistStrings());
  BundleLayout helper;
  helper.identifier = "com.example.sample.helper";
  MakeBundle(app + "/Contents/Resources/Helper.app", helper);
  testing::WriteFile(stage + "/Read Me.txt", "Drag Sample to your Applications folder.\n");

  std::string volume = dir_ / "volume.iso";
  std::string image = packages() + "/Sample.dmg";
  std::string error;
  ASSERT_TRUE(testing::BuildHybridVolume(stage, "Sample 1.5", volume, error)) << error;
  testing::UdifOptions options;
  options.partitionName = "disk image (Apple_HFS : 2)";
  options.partitionMap = true;
  options.chunkSectors = 64;
  ASSERT_TRUE(testing::WriteUdif(volume, image, options, error)) << error;
  fs::remove(volume);

  std::string installed;
  ASSERT_TRUE(Install(image, installed, error)) << error;
  EXPECT_EQ(installed, target());
  auto read = platform::ReadPlistFile(target() + "/Contents/Info.plist");
  ASSERT_TRUE(read.root);
  EXPECT_EQ(platform::DictString(read.root.get(), "ZarvekChannel"), "official");
  EXPECT_EQ(platform::DictString(read.root.get(), "CFBundleShortVersionString"), "Sample 1.5");
  EXPECT_EQ(testing::ReadFile(target() + "/Contents/Resources/payload.bin"),
            testing::ReadFile(app + "/Contents/Resources/payload.bin"));
  EXPECT_TRUE(fs::exists(target() + "/Contents/Resources/Helper.app/Contents/MacOS/Helper"));
  std::string output;
  EXPECT_TRUE(testing::CodesignVerifies(target(), output)) << output;
  EXPECT_TRUE(testing::UserXattrsBelow(target()).empty());
  EXPECT_TRUE(Mounted().empty());
}

TEST_F(InstallTest, BareBundleReplacesAnExistingInstallation) {
  BundleLayout old;
  old.identifier = "com.example.old";
  MakeBundle(target(), old);
  testing::WriteFile(target() + "/Contents/Resources/old-only.txt", "old");

  std::string source = dir_ / "Downloads/Zarvek.app";
  BundleLayout layout;
  layout.payloadBytes = kPayload;
  MakeBundle(source, layout);
  testing::SetUserXattr(source, "user.com.apple.quarantine", "0081;00000000;Browser;");
  testing::SetUserXattr(source + "/Contents/MacOS/Zarvek", "user.com.apple.quarantine", "0081");
  testing::SetUserXattr(source + "/Contents/Resources/payload.bin", "user.com.apple.FinderInfo",
                        std::string(32, '\0'));

  std::string installed;
  std::string error;
  ASSERT_TRUE(Install(source, installed, error)) << error;
  EXPECT_EQ(installed, target());
  ExpectInstalled("com.example.zarvek");
  EXPECT_FALSE(fs::exists(target() + "/Contents/Resources/old-only.txt"));
  // The source bundle itself is left as it was.
  EXPECT_FALSE(testing::UserXattrsBelow(source).empty());
}

TEST_F(InstallTest, FinalisingFailureStillReportsTheInstalledPath) {
  std::string source = dir_ / "Downloads/Zarvek.app";
  BundleLayout layout;
  layout.payloadBytes = kPayload;
  MakeBundle(source, layout);
  testing::ToolFolder tools;
  tools.Script("codesign", "echo 'codesign: refused'\nexit 1\n");
  std::string installed = "unset";
  std::string error;
  EXPECT_FALSE(Install(source, installed, error));
  EXPECT_EQ(error, "Failed to codesign installed app: codesign: refused\n");
  EXPECT_EQ(installed, target());
  EXPECT_TRUE(fs::exists(target() + "/Contents/MacOS/Zarvek"));
}

// Every tool call of a whole installation, in order and with its exact
// argument vector. Each stand-in is wrapped by a script that logs its name
// and arguments (each in brackets) and then runs the real tool.
TEST_F(InstallTest, ToolCallsAndTheirOrderForEachPackageKind) {
  std::string stage = dir_ / "stage";
  BundleLayout layout;
  layout.payloadBytes = kPayload;
  MakeBundle(stage + "/Zarvek.app", layout);
  std::string zip = Zip(stage, "Zarvek.zip");
  std::string image = Udif(stage, "Zarvek.dmg");
  std::string bare = dir_ / "Downloads/Zarvek.app";
  MakeBundle(bare, layout);

  const std::string staging = "[" + applications() + "/.Zarvek.app.zarvek-new-*]";
  // Finalising works on this run's staged copy, before it replaces the target.
  const std::string t = staging;
  const std::string plist = "[" + applications() + "/.Zarvek.app.zarvek-new-*/Contents/Info.plist]";
  const std::vector<std::string> finalising = {
      "PlistBuddy [-c] [Delete :ZarvekChannel] " + plist,
      "PlistBuddy [-c] [Add :ZarvekChannel string official] " + plist,
      "xattr [-cr] " + t,
      "codesign [--force] [--deep] [--sign] [-] " + t,
  };
  const std::string extract = packages() + "/extract_1700000000";
  struct Row {
    const char* name;
    std::string package;
    std::vector<std::string> calls;  // "@mp" stands for the reported mount point
  };
  const Row rows[] = {
      {"zip",
       zip,
       {"ditto [-x] [-k] [" + zip + "] [" + extract + "]",
        "ditto [" + extract + "/Zarvek.app] " + staging,
        "xattr [-dr] [com.apple.quarantine] " + staging, "@finalising"}},
      {"disk image",
       image,
       {"hdiutil [attach] [-nobrowse] [-plist] [" + image + "]",
        "ditto [@mp/Zarvek.app] " + staging, "xattr [-dr] [com.apple.quarantine] " + staging,
        "@finalising", "hdiutil [detach] [@mp] [-quiet]"}},
      {"bundle",
       bare,
       {"ditto [" + bare + "] " + staging, "xattr [-dr] [com.apple.quarantine] " + staging,
        "@finalising"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ToolFolder tools;
    const std::string log = ShellQuote(tools.path() + "/argv.log");
    for (const char* tool : {"ditto", "hdiutil", "xattr", "codesign", "PlistBuddy"}) {
      tools.Script(tool, "{ printf '%s' " + std::string(tool) +
                             "; for a; do printf ' [%s]' \"$a\"; done; echo; } >> " + log +
                             "\nexec " + ShellQuote(testing::BuildToolDir() + "/" + tool) +
                             " \"$@\"\n");
    }
    std::string installed;
    std::string error;
    ASSERT_TRUE(Install(row.package, installed, error)) << error;

    std::vector<std::string> calls;
    std::string mountPoint = "@mp";
    std::istringstream in(testing::ReadFile(tools.path() + "/argv.log"));
    for (std::string line; std::getline(in, line);) {
      for (std::size_t suffix = line.find(".zarvek-new-"); suffix != std::string::npos;
           suffix = line.find(".zarvek-new-", suffix + 1)) {
        const std::size_t end = line.find_first_of("]/", suffix);
        line.replace(suffix, end - suffix, ".zarvek-new-*");
      }
      calls.push_back(line);
    }
    // The mount point is the folder the attach made; the detach names it.
    const std::string detach = "hdiutil [detach] [";
    for (const std::string& call : calls) {
      if (call.rfind(detach, 0) == 0)
        mountPoint = call.substr(detach.size(), call.find(']', detach.size()) - detach.size());
    }
    EXPECT_EQ(mountPoint.rfind(volumes() + "/", 0) == 0, std::string(row.name) == "disk image")
        << mountPoint;
    std::vector<std::string> expected;
    for (std::string call : row.calls) {
      if (call == "@finalising") {
        expected.insert(expected.end(), finalising.begin(), finalising.end());
        continue;
      }
      for (std::size_t at; (at = call.find("@mp")) != std::string::npos;)
        call.replace(at, 3, mountPoint);
      expected.push_back(call);
    }
    EXPECT_EQ(calls, expected);
  }
}

TEST_F(InstallTest, EmptyInstallFolderMeansApplications) {
  // Only the target path is checked: the copy into /Applications is made to
  // fail by a stand-in copier, so nothing is written there.
  std::string source = dir_ / "Downloads/Zarvek.app";
  BundleLayout layout;
  layout.payloadBytes = kPayload;
  MakeBundle(source, layout);
  testing::ToolFolder tools;
  tools.Script("ditto", "echo \"$2\"\nexit 1\n");
  std::string installed;
  std::string error;
  EXPECT_FALSE(InstallManager().InstallPackage(source, Config(), "", installed, error));
  EXPECT_EQ(error.rfind("Failed to copy app bundle: /Applications/.Zarvek.app.zarvek-new-", 0),
            0u)
      << error;
}

// A package whose bundle is a symbolic link: the install step copies only a
// real folder inside the extracted tree or the mounted volume. The victim is
// a bundle beside the install folder that the link names; it stays as it was
// and none of it is installed.
TEST_F(InstallTest, BundleThatIsASymbolicLinkIsNeverFollowed) {
  const std::string victim = dir_ / "victim/Victim.app";
  auto layout = [](const char* identifier) {
    BundleLayout layout;
    layout.identifier = identifier;
    return layout;
  };
  MakeBundle(victim, layout("com.example.victim"));
  testing::WriteFile(victim + "/Contents/Resources/secret", "secret");
  struct Case {
    const char* label;
    bool image;                                          // else a ZIP
    std::vector<std::pair<std::string, std::string>> links;  // name -> target
    const char* realBundle;  // a real bundle in the package, or nullptr
    const char* error;       // "" when the real bundle is installed
  };
  const Case cases[] = {
      {"image, appName links outside", true, {{"Zarvek.app", victim}}, nullptr,
       "Application bundle not found in DMG."},
      {"image, another *.app links outside", true, {{"Evil.app", victim}}, nullptr,
       "Application bundle not found in DMG."},
      {"image, appName links outside beside a real bundle", true, {{"Zarvek.app", victim}},
       "Other.app", ""},
      {"ZIP, appName links to a folder inside", false, {{"Zarvek.app", "Inner"}}, nullptr,
       "Application bundle not found in package."},
  };
  const auto victimBefore = tools::testing::DescribeTree(dir_ / "victim", {true, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string stage = dir_ / "stage";
    fs::remove_all(stage);
    fs::remove_all(target());
    fs::create_directories(stage);
    testing::WriteFile(stage + "/README.txt", testing::NoiseBytes(kPayload, 8));
    MakeBundle(stage + "/Inner", layout("com.example.inner"));
    if (c.realBundle) MakeBundle(stage + "/" + c.realBundle, layout("com.example.other"));
    for (const auto& [name, linkTarget] : c.links)
      fs::create_directory_symlink(linkTarget, stage + "/" + name);
    const std::string package = c.image ? Udif(stage, "Zarvek.dmg") : Zip(stage, "Zarvek.zip");

    std::string installed = "unset";
    std::string error;
    const bool ok = Install(package, installed, error);
    if (*c.error) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(installed, "unset");
      EXPECT_FALSE(fs::exists(fs::symlink_status(target())));
    } else {
      ASSERT_TRUE(ok) << error;
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(target())));
      ExpectInstalled("com.example.other");
    }
    EXPECT_TRUE(Mounted().empty());
    EXPECT_EQ(tools::testing::DescribeTree(dir_ / "victim", {true, true}), victimBefore);
  }
}

// A real bundle folder holding a symbolic link that leads outside it: an
// absolute link, a relative one climbing out, or one that is inside by its
// text but climbs out through another link. Installed, a relative link is
// resolved from the install folder, so it reaches the applications beside
// the target; finalising would write through it. The install step refuses
// such a bundle before anything is written to the install folder, whatever
// the package kind. Links that stay inside, as frameworks use, install.
TEST_F(InstallTest, BundleWithALinkLeadingOutsideIsRefused) {
  const std::string victim = applications() + "/Victim.app";
  BundleLayout victimLayout;
  victimLayout.identifier = "com.example.victim";
  MakeBundle(victim, victimLayout);
  testing::WriteFile(victim + "/Contents/Resources/secret", "secret");
  const auto victimBefore = tools::testing::DescribeTree(victim, {true, true});

  enum class Kind { kZip, kImage, kBare };
  const std::string refused =
      "Failed to copy app bundle: Application bundle contains a link that leads outside it.";
  const std::string absolute = victim + "/Contents";
  const std::string climbing = "../../../Victim.app/Contents";
  const std::vector<std::pair<std::string, std::string>> throughLink = {
      {"Resources/Root", "../.."}, {"Resources/Deep/Deeper/Up", "../../Root/.."}};
  struct Case {
    const char* label;
    Kind kind;
    std::vector<std::pair<std::string, std::string>> links;  // below Contents -> target
    std::string error;  // exact, a prefix when it ends in ": ", "" when the bundle installs
  };
  const Case cases[] = {
      {"image, absolute link", Kind::kImage, {{"Resources/Shared", absolute}}, refused},
      {"bare bundle, absolute link", Kind::kBare, {{"Resources/Shared", absolute}}, refused},
      {"ZIP, absolute link (refused by the extraction)", Kind::kZip,
       {{"Resources/Shared", absolute}},
       "Failed to unzip package: ditto: refusing archive: entry "
       "\"Zarvek.app/Contents/Resources/Shared\" is a symbolic link whose target \"" +
           absolute + "\" leaves the destination\n"},
      // Out of the bundle but not out of the extracted tree: only the
      // install step can tell.
      {"ZIP, relative link climbing out", Kind::kZip, {{"Resources/Shared", climbing}}, refused},
      {"bare bundle, relative link climbing out", Kind::kBare, {{"Resources/Shared", climbing}},
       refused},
      {"image, relative link climbing out (refused by the mount)", Kind::kImage,
       {{"Resources/Shared", climbing}}, "Failed to mount DMG: "},
      {"ZIP, inside by its text, out through another link", Kind::kZip, throughLink, refused},
      {"bare bundle, inside by its text, out through another link", Kind::kBare, throughLink,
       refused},
      {"ZIP, links inside", Kind::kZip,
       {{"Resources/Engine", "../Frameworks/Engine.framework/Versions/Current/Engine"}}, ""},
      {"bare bundle, links inside", Kind::kBare,
       {{"Resources/Engine", "../Frameworks/Engine.framework/Versions/Current/Engine"}}, ""},
      {"image, links inside", Kind::kImage,
       {{"Frameworks/Engine", "Engine.framework/Versions/Current/Engine"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string stage = dir_ / "stage";
    fs::remove_all(stage);
    fs::remove_all(packages());
    fs::create_directories(packages());
    fs::remove_all(target());
    BundleLayout layout;
    layout.payloadBytes = kPayload;
    const std::string bundle = stage + "/Zarvek.app";
    MakeBundle(bundle, layout);
    for (const auto& [name, linkTarget] : c.links) {
      const fs::path link = bundle + "/Contents/" + name;
      fs::create_directories(link.parent_path());
      fs::create_symlink(linkTarget, link);
    }
    const std::string package = c.kind == Kind::kImage ? Udif(stage, "Zarvek.dmg")
                                : c.kind == Kind::kZip ? Zip(stage, "Zarvek.zip")
                                                       : bundle;

    std::string installed = "unset";
    std::string error;
    const bool ok = Install(package, installed, error);
    if (c.error.empty()) {
      ASSERT_TRUE(ok) << error;
      ExpectInstalled("com.example.zarvek");
      for (const auto& [name, linkTarget] : c.links) {
        EXPECT_EQ(fs::read_symlink(target() + "/Contents/" + name), linkTarget);
        EXPECT_EQ(testing::ReadFile(target() + "/Contents/" + name), "engine code\n");
      }
    } else {
      EXPECT_FALSE(ok);
      if (c.error.size() > 2 && c.error.compare(c.error.size() - 2, 2, ": ") == 0)
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      else
        EXPECT_EQ(error, c.error);
      EXPECT_EQ(installed, "unset");
      EXPECT_EQ(tools::testing::Names(applications()), std::vector<std::string>{"Victim.app"});
    }
    EXPECT_TRUE(Mounted().empty());
    EXPECT_EQ(tools::testing::DescribeTree(victim, {true, true}), victimBefore);
  }
}

}  // namespace
}  // namespace zarvek::installer
