/*
 * Checks an assembled installer bundle on disk from two sides: as plain files under Contents, and
 * through the platform layer that looks up its localizations and resources. Info.plist is compared
 * with literal values and build macros, while config.plist and the string tables must equal their
 * copies in the source tree. Without ZARVEK_INSTALLER_BUNDLE the constants and the checks drop out
 * at compile time, and the single test reports itself as skipped.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QImage>
#include <QSize>
#include <QString>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/bundle.h"
#include "platform/plist_file.h"
#include "temp_dir.h"

namespace zarvek::installer {
namespace {

namespace fs = std::filesystem;

#ifdef ZARVEK_INSTALLER_BUNDLE
const std::string kInstallerBundle = ZARVEK_INSTALLER_BUNDLE;
const std::string kExecutable = ZARVEK_INSTALLER_EXECUTABLE;
#endif

// stat follows symbolic links, so a link to an executable file passes too. Only the owner's
// execute bit counts, and a path that can't be read gives false.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// The bundle as the build assembles it and as the installer's own bundle
// layer reads it.
TEST(InstallerBundleTest, AssembledBundleHasEveryPart) {
#ifndef ZARVEK_INSTALLER_BUNDLE
  GTEST_SKIP() << "this build defines no installer executable (zarvek_add_installer_bundle)";
#else
  auto info = platform::ReadPlistFile(kInstallerBundle + "/Contents/Info.plist");
  // Fatal, unlike the entry checks, because the loop below reads through this root.
  ASSERT_TRUE(info.root) << info.description;
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"CFBundleIdentifier", "com.jmq.zarvekinstaller"},
      {"CFBundleExecutable", kExecutable},
      {"CFBundleName", "Zarvek Installer"},
      {"CFBundleDevelopmentRegion", "en"},
      {"CFBundlePackageType", "APPL"},
      {"CFBundleShortVersionString", ZARVEK_PROJECT_VERSION},
      {"CFBundleVersion", ZARVEK_PROJECT_VERSION},
  };
  for (const auto& [key, value] : entries)
    EXPECT_EQ(platform::DictString(info.root.get(), key), value) << key;

  const std::string contents = kInstallerBundle + "/Contents";
  EXPECT_TRUE(IsExecutableFile(contents + "/MacOS/" + kExecutable));
  for (const char* tool : {"ditto", "hdiutil", "xattr", "codesign", "PlistBuddy"})
    EXPECT_TRUE(IsExecutableFile(contents + "/MacOS/tools/" + tool)) << tool;
  EXPECT_EQ(testing::ReadFile(contents + "/Resources/config.plist"),
            testing::ReadFile(std::string(ZARVEK_SOURCE_DIR) + "/resources/config.plist"));

  auto bundle = platform::Bundle::bundleWithPath(kInstallerBundle);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->bundleIdentifier(), "com.jmq.zarvekinstaller");
  EXPECT_EQ(bundle->developmentLocalization(), "en");
  // Compared as a vector, so order counts: a new language must go in at its sorted place, not at
  // the end. The same list then drives the table comparison.
  const std::vector<std::string> localizations = {"ar", "de", "en", "es", "fr", "he", "ja",
                                                  "ko", "pt-BR", "ru", "zh-Hans", "zh-Hant"};
  EXPECT_EQ(bundle->localizations(), localizations);
  for (const std::string& language : localizations) {
    for (const char* table : {"Localizable", "InfoPlist"}) {
      const std::string relative = language + ".lproj/" + table + ".strings";
      EXPECT_EQ(testing::ReadFile(contents + "/Resources/" + relative),
                testing::ReadFile(std::string(ZARVEK_SOURCE_DIR) + "/resources/" + relative))
          << relative;
    }
  }
  // Each carousel image at the size the window paints and its @2x twin.
  for (const char* base : {"bg1", "bg2", "bg3", "bg1.RTL", "bg2.RTL", "bg3.RTL"}) {
    // std::pair deduces const char* for both suffixes, which gives the two elements the one type a
    // braced list needs.
    for (const auto& [suffix, pixels] : {std::pair{"", QSize(640, 335)},
                                         std::pair{"@2x", QSize(1280, 670)}}) {
      // For example "bg1.RTL" and "@2x" give "bg1.RTL@2x", looked up with the scale suffix as part
      // of the name.
      const std::string name = std::string(base) + suffix;
      const std::string path = contents + "/Resources/inskinV2/MainWnd/" + name + ".jpg";
      EXPECT_EQ(bundle->URLForResource(name, "jpg", "inskinV2/MainWnd"),
                platform::FileUrlFromPath(path))
          << name;
      // An image that is missing or can't be decoded loads as null with size 0 x 0, so it fails
      // here as well.
      EXPECT_EQ(QImage(QString::fromStdString(path)).size(), pixels) << name;
    }
  }
#endif
}

}  // namespace
}  // namespace zarvek::installer
