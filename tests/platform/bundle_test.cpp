/*
 * Exercises Bundle on folder trees laid out in temporary folders: reading Info.plist, finding
 * resources by path and by URL, listing localisations and finding the bundle that holds the
 * running program. Most tests write a tree with MakeBundle, add resource files and then open it
 * with bundleWithPath. The main bundle depends on where the executable lies, so that test copies a
 * probe program into a bundle and compares its output.
 */
#include "platform/bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bounded_run.h"
#include "plist_builder.h"
#include "temp_dir.h"

namespace zarvek::installer::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Lays out <root>/<name>/Contents with the given Info.plist entries.
std::string MakeBundle(const std::string& root, const std::string& name,
                       const testing::PlistEntries& info, PlistFormat format = PlistFormat::kXml) {
  // The MacOS folder is created but left empty, so a test that needs an executable has to put it
  // there itself.
  std::string path = root + "/" + name;
  fs::create_directories(path + "/Contents/MacOS");
  fs::create_directories(path + "/Contents/Resources");
  testing::WriteDictPlist(path + "/Contents/Info.plist", info, format);
  return path;
}

// The check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
// After a failure the output collected so far is still returned, and the caller's comparison runs
// on it.
std::string RunAndCapture(const std::string& program) {
  const testing::BoundedRun run = testing::RunBounded({program});
  EXPECT_TRUE(run.finished) << program << ": " << run.errors;
  return run.output;
}

TEST(Bundle, ReadsInfoPlistInBothForms) {
  for (PlistFormat format : {PlistFormat::kXml, PlistFormat::kBinary}) {
    TempDir dir;
    std::string path = MakeBundle(dir.path(), "Zarvek Installer.app",
                                  {{"CFBundleIdentifier", std::string("com.example.installer")},
                                   {"CFBundleDevelopmentRegion", std::string("en")},
                                   {"CFBundleExecutable", std::string("Zarvek Installer")},
                                   {"CFBundleVersion", int64_t{7}}},
                                  format);
    auto bundle = Bundle::bundleWithPath(path);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->bundleIdentifier(), "com.example.installer");
    EXPECT_EQ(bundle->developmentLocalization(), "en");
    // The version is stored as the integer 7, and it is not converted to "7": a value of another
    // type reads as absent.
    EXPECT_EQ(bundle->infoString("CFBundleVersion"), std::nullopt) << "not a string";
    // The path is put together from CFBundleExecutable. No such file exists in this tree, so the
    // result does not tell that the program is there.
    EXPECT_EQ(bundle->executablePath(), path + "/Contents/MacOS/Zarvek Installer");
  }
}

TEST(Bundle, MissingOrBrokenInfoPlistGivesNoIdentifier) {
  TempDir dir;
  std::string bare = dir / "Bare.app";
  fs::create_directories(bare + "/Contents/Resources");
  std::string broken = MakeBundle(dir.path(), "Broken.app", {});
  // The text starts like a binary property list, but what follows is not one, so the reader gets
  // past the format check and fails on the content.
  testing::WriteFile(broken + "/Contents/Info.plist", "bplist00 garbage");
  // A bundle without Info.plist and one with an unreadable one behave alike: both open, and their
  // values are simply absent.
  for (const std::string& path : {bare, broken}) {
    auto bundle = Bundle::bundleWithPath(path);
    ASSERT_TRUE(bundle) << path;
    EXPECT_EQ(bundle->bundleIdentifier(), std::nullopt);
    EXPECT_EQ(bundle->developmentLocalization(), std::nullopt);
  }
}

TEST(Bundle, BundleWithPathNeedsAFolder) {
  TempDir dir;
  testing::WriteFile(dir / "file.app", "x");
  EXPECT_FALSE(Bundle::bundleWithPath(dir / "file.app"));
  EXPECT_FALSE(Bundle::bundleWithPath(dir / "absent.app"));
  EXPECT_FALSE(Bundle::bundleWithPath(""));
}

TEST(Bundle, FindsResources) {
  TempDir dir;
  // The development region decides which localisation folder is searched besides Resources itself:
  // here de.lproj is and fr.lproj is not.
  std::string path = MakeBundle(dir.path(), "X.app", {{"CFBundleDevelopmentRegion", std::string("de")}});
  std::string res = path + "/Contents/Resources";
  testing::WriteFile(res + "/config.plist", "c");
  testing::WriteFile(res + "/de.lproj/only-localized.txt", "l");
  testing::WriteFile(res + "/fr.lproj/french.txt", "f");
  testing::WriteFile(res + "/README", "r");
  testing::WriteFile(res + "/inskinV2/MainWnd/slide 1.png", "p");
  fs::create_directories(res + "/folder.plist");

  auto bundle = Bundle::bundleWithPath(path);
  ASSERT_TRUE(bundle);
  struct Row {
    std::string name, type;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"config", "plist", res + "/config.plist"},
      {"only-localized", "txt", res + "/de.lproj/only-localized.txt"},
      {"french", "txt", std::nullopt},  // not the development localisation
      {"README", "", res + "/README"},
      {"folder", "plist", std::nullopt},  // a folder is not a resource file
      {"absent", "plist", std::nullopt},
      {"", "plist", std::nullopt},
  };
  for (const Row& row : rows)
    EXPECT_EQ(bundle->pathForResource(row.name, row.type), row.expected) << row.name;

  auto url = bundle->URLForResource("slide 1", "png", "inskinV2/MainWnd");
  ASSERT_TRUE(url);
  // Three slashes: the host part of the URL is empty and the path is absolute.
  EXPECT_EQ(url->rfind("file:///", 0), 0u);
  EXPECT_NE(url->find("/Contents/Resources/inskinV2/MainWnd/slide%201.png"), std::string::npos);
  // With an empty subdirectory only Resources itself is searched, so the file two folders down is
  // not found.
  EXPECT_EQ(bundle->URLForResource("slide 1", "png", ""), std::nullopt);
}

// The path form of URLForResource: the file's own name, no URL encoding to
// undo. "%20" in a name is three characters, not a space.
TEST(Bundle, PathForResourceInSubdirectory) {
  TempDir dir;
  std::string path = MakeBundle(dir.path(), "Zarvek Installer.app",
                                {{"CFBundleDevelopmentRegion", std::string("en")}});
  std::string res = path + "/Contents/Resources";
  // Both spellings exist side by side with different contents. If a name were decoded or encoded
  // on the way, one row would lead to the other row's file.
  testing::WriteFile(res + "/inskinV2/MainWnd/slide 1.png", "space");
  testing::WriteFile(res + "/inskinV2/MainWnd/slide%201.png", "percent");
  testing::WriteFile(res + "/inskinV2/Main Wnd/100% \u00e9t\u00e9.png", "accents");
  testing::WriteFile(res + "/close.png", "root");
  // The folder belongs to the development region "en", so the lookup of "local" misses it because
  // a subdirectory search leaves out localisations, not because the language is wrong.
  testing::WriteFile(res + "/en.lproj/inskinV2/local.png", "localised");
  testing::WriteFile(res + "/README", "r");
  fs::create_directories(res + "/inskinV2/folder.png");

  auto bundle = Bundle::bundleWithPath(path);
  ASSERT_TRUE(bundle);
  struct Row {
    std::string name, extension, subdirectory;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"slide 1", "png", "inskinV2/MainWnd", res + "/inskinV2/MainWnd/slide 1.png"},
      {"slide%201", "png", "inskinV2/MainWnd", res + "/inskinV2/MainWnd/slide%201.png"},
      {"100% \u00e9t\u00e9", "png", "inskinV2/Main Wnd",
       res + "/inskinV2/Main Wnd/100% \u00e9t\u00e9.png"},
      {"close", "png", "", res + "/close.png"},
      {"README", "", "", res + "/README"},
      {"slide 1", "png", "", std::nullopt},       // not searched for in subfolders
      {"local", "png", "inskinV2", std::nullopt},  // nor in the localisations
      {"folder", "png", "inskinV2", std::nullopt},
      {"slide 2", "png", "inskinV2/MainWnd", std::nullopt},
      {"", "png", "inskinV2/MainWnd", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.subdirectory + " | " + row.name);
    auto found = bundle->pathForResource(row.name, row.extension, row.subdirectory);
    EXPECT_EQ(found, row.expected);
    if (found) {
      EXPECT_TRUE(fs::is_regular_file(*found));
    }
    // The URL form names the same file, percent-encoded.
    auto url = bundle->URLForResource(row.name, row.extension, row.subdirectory);
    // The expected URL is built from the expected path, so both forms must agree on the same file
    // and must both find nothing in the same cases.
    EXPECT_EQ(url, row.expected ? std::optional(FileUrlFromPath(*row.expected)) : std::nullopt);
  }
  // Reading the content confirms that the literal "%20" file was found and not the one with a
  // space.
  EXPECT_EQ(testing::ReadFile(*bundle->pathForResource("slide%201", "png", "inskinV2/MainWnd")),
            "percent");
}

TEST(Bundle, ListsLocalizationFolders) {
  TempDir dir;
  std::string path = MakeBundle(dir.path(), "X.app", {});
  std::string res = path + "/Contents/Resources";
  for (const char* name : {"en", "zh_TW", "English", "pt-BR", "ar"})
    fs::create_directories(res + "/" + name + ".lproj");
  // A plain file with the right ending must not be listed as a localisation.
  testing::WriteFile(res + "/fake.lproj", "not a folder");
  auto bundle = Bundle::bundleWithPath(path);
  ASSERT_TRUE(bundle);
  // The names come without ".lproj" and sorted by byte value, which puts the capital "E" of
  // "English" before "ar". The folders were created in another order.
  EXPECT_EQ(bundle->localizations(),
            (std::vector<std::string>{"English", "ar", "en", "pt-BR", "zh_TW"}));
}

TEST(Bundle, MainBundleIsTheOneHoldingTheExecutable) {
  TempDir dir;
  std::string path = MakeBundle(dir.path(), "Probe Installer.app",
                                {{"CFBundleIdentifier", std::string("com.example.probe")}});
  testing::WriteFile(path + "/Contents/Resources/config.plist", "<plist/>");
  std::string exe = path + "/Contents/MacOS/probe";
  fs::copy_file(BUNDLE_PROBE_PATH, exe);
  // The copy has to be executable by its owner before it can be started.
  fs::permissions(exe, fs::perms::owner_exec, fs::perm_options::add);

  // The probe prints the bundle path, the identifier and the config path, one per line. The second
  // run starts the same program from its build location, outside a bundle, so the difference comes
  // from the location alone.
  EXPECT_EQ(RunAndCapture(exe), path + "\ncom.example.probe\n" + path +
                                    "/Contents/Resources/config.plist\n");
  EXPECT_EQ(RunAndCapture(BUNDLE_PROBE_PATH), "none\n");
}

TEST(FileUrlFromPath, PercentEncodesAllButPlainPathBytes) {
  // The slashes stay, and the other special bytes are encoded: "%" becomes %25 so that it is not
  // read as an escape, "#" and "?" would otherwise start a fragment or a query, and "é" is encoded
  // as its two UTF-8 bytes C3 A9.
  EXPECT_EQ(FileUrlFromPath("/a b/c%d/é#?.png"), "file:///a%20b/c%25d/%C3%A9%23%3F.png");
}

}  // namespace
}  // namespace zarvek::installer::platform
