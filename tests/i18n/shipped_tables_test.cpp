// The installer's own tables in resources/: complete in every language and
// chosen as the user's languages ask.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "i18n/i18n_manager.h"
#include "platform/strings_table.h"
#include "temp_bundle.h"

namespace zarvek::installer {
namespace {

namespace fs = std::filesystem;

// The tables are read from the source tree, so these tests check the files as they are edited
// there.
const std::string kResources = std::string(ZARVEK_SOURCE_DIR) + "/resources";

// Localisation, a preferred language that must choose it, its API code.
struct Shipped {
  const char* localization;
  const char* preference;
  const char* apiLocale;
};

// The tests below run over this one list, so a new language needs a row here as well as a folder.
// A new right-to-left language must also be added to the two places below that name "ar" and "he".
const Shipped kShipped[] = {
    {"en", "en-US", "en"},     {"ar", "ar-EG", "ar"},    {"he", "he-IL", "he"},
    {"zh-Hans", "zh-CN", "zh"}, {"zh-Hant", "zh-TW", "zh_TW"}, {"ja", "ja-JP", "ja"},
    {"ko", "ko-KR", "ko"},     {"de", "de-DE", "de"},    {"fr", "fr-FR", "fr"},
    {"es", "es-MX", "es"},     {"pt-BR", "pt-BR", "pt"}, {"ru", "ru-RU", "ru"},
};

const char* const kTextKeys[] = {
    "T10",   "T11",   "T12",   "T19",   "T20",   "T21",   "T1001", "T1002",
    "T1003", "T1005", "T1006", "T1007", "T1012", "T1013", "T1014", "T1018",
    "T1019", "T1020", "T1021", "T1022", "already_installed_message", "install_complete",
    // The window's accessible names and its Ctrl+Q question.
    "close_button", "minimize_button", "progress_bar", "stop_install_message",
    "stop_install_informative", "stop_install_confirm", "stop_install_continue",
    // What to do after a failure, and the tip of a failed attempt.
    "failure_network_advice", "failure_checksum_advice", "failure_folder_advice", "failed_tip",
    // The tip while the version service has not answered.
    "connecting_tip",
};

// The formats: one "%@" each, and no other directive.
const char* const kFormatKeys[] = {"already_installed_message", "failure_folder_advice"};

// Compares by content, since key is a std::string. A format key must also stand in kTextKeys, or
// its placeholder is not checked.
bool IsFormat(const std::string& key) {
  return std::find(std::begin(kFormatKeys), std::end(kFormatKeys), key) != std::end(kFormatKeys);
}

platform::StringsTable ReadTable(const std::string& localization, const std::string& table) {
  platform::StringsTable entries;
  std::string error;
  // ASSERT cannot be used in a function that returns a value, so a read failure is recorded here
  // and the caller carries on with the table as it stands.
  EXPECT_TRUE(platform::ReadStringsTableFile(
      kResources + "/" + localization + ".lproj/" + table + ".strings", entries, error))
      << localization << "/" << table << ": " << error;
  return entries;
}

TEST(ShippedTablesTest, ExactlyTheTwelveLocalizationsShip) {
  std::set<std::string> expected, found;
  for (const Shipped& s : kShipped) expected.insert(s.localization);
  // The stem drops only the last extension, so "zh-Hans.lproj" gives "zh-Hans". Other entries in
  // resources are passed over, but a "Base.lproj" would count as an extra localisation and fail
  // the comparison.
  for (const auto& entry : fs::directory_iterator(kResources))
    if (entry.path().extension() == ".lproj") found.insert(entry.path().stem().string());
  EXPECT_EQ(found, expected);
}

TEST(ShippedTablesTest, EveryTextIsPresentInEveryLanguage) {
  for (const Shipped& s : kShipped) {
    SCOPED_TRACE(s.localization);
    platform::StringsTable texts = ReadTable(s.localization, "Localizable");
    for (const char* key : kTextKeys) {
      auto found = texts.find(key);
      // Must stop the test, because the next line dereferences the iterator.
      ASSERT_NE(found, texts.end()) << key;
      EXPECT_FALSE(found->second.empty()) << key;
    }
    // All listed keys were found above, so equal sizes mean that the table holds nothing else.
    EXPECT_EQ(texts.size(), std::size(kTextKeys)) << "unexpected extra entries";

    for (const char* key : kTextKeys) {
      // The subscript would insert a missing key. That cannot happen here, as the loop above found
      // them all, and the size has already been checked.
      const std::string& text = texts[key];
      if (IsFormat(key)) {
        EXPECT_NE(text.find("%@"), std::string::npos) << key;
        // Together with the line above, this leaves "%@" as the only use of a percent sign: "100%
        // %@" has two and fails, and so does "%1$@", which contains no "%@".
        EXPECT_EQ(std::count(text.begin(), text.end(), '%'), 1) << key << ": " << text;
      } else {
        EXPECT_EQ(text.find('%'), std::string::npos) << key;
      }
    }

    platform::StringsTable info = ReadTable(s.localization, "InfoPlist");
    // A missing entry reads as an empty string through the subscript and so fails the comparison.
    EXPECT_EQ(info["Language"], s.apiLocale);
    EXPECT_FALSE(info["CFBundleDisplayName"].empty());
  }
}

// Right-to-left texts must open with a right-to-left letter, or a plain
// renderer lays the paragraph out left to right.
TEST(ShippedTablesTest, RightToLeftTextsStartRightToLeft) {
  // The percent sign is included because a text opening with "%@" would begin with whatever is
  // inserted. Only the first character is tested, so an opening digit or quotation mark passes.
  const std::regex latinStart("^[A-Za-z%]");
  for (const char* localization : {"ar", "he"}) {
    for (const auto& [key, text] : ReadTable(localization, "Localizable")) {
      if (key == "T11") continue;  // the bare product name
      EXPECT_FALSE(std::regex_search(text, latinStart)) << localization << " " << key;
    }
  }
}

TEST(ShippedTablesTest, InstallerBundleAnswersInEachLanguage) {
  testing::TempBundle temp("en");
  temp.CopyLocalizations(kResources);
  for (const Shipped& s : kShipped) {
    SCOPED_TRACE(s.localization);
    // "en" follows as a second choice, as in a real preference list; a localisation that fits the
    // first only loosely could lose to it.
    I18NManager manager(temp.bundle(), {s.preference, "en"});
    std::string warning;
    ASSERT_TRUE(manager.Initialize(warning));
    EXPECT_EQ(manager.currentLocalization(), s.localization);
    EXPECT_EQ(manager.IsRtl(), std::string(s.localization) == "ar" ||
                                   std::string(s.localization) == "he");
    EXPECT_EQ(manager.BundleDisplayName(),
              ReadTable(s.localization, "InfoPlist")["CFBundleDisplayName"]);
    EXPECT_EQ(manager.ApiLocale(), s.apiLocale);
    platform::StringsTable texts = ReadTable(s.localization, "Localizable");
    // The number 1006 stands for the key "T1006", while TextKey takes the key whole. The expected
    // texts are read straight from resources, not through the manager.
    EXPECT_EQ(manager.Text(1006), texts["T1006"]);
    EXPECT_EQ(manager.TextKey("install_complete"), texts["install_complete"]);
  }
}

TEST(ShippedTablesTest, UnsupportedLanguageGetsEnglish) {
  testing::TempBundle temp("en");
  temp.CopyLocalizations(kResources);
  // Neither language has a fit and "en" is not among the preferences, so English can only come
  // from the fallback. Texts and API code must follow it.
  I18NManager manager(temp.bundle(), {"fi-FI", "sv-SE"});
  std::string warning;
  ASSERT_TRUE(manager.Initialize(warning));
  EXPECT_EQ(manager.currentLocalization(), "en");
  EXPECT_EQ(manager.Text(1006), ReadTable("en", "Localizable")["T1006"]);
  EXPECT_EQ(manager.ApiLocale(), "en");
}

}  // namespace
}  // namespace zarvek::installer
