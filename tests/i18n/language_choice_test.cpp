// Which localisation the installer picks for the user's languages.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "i18n/i18n_manager.h"
#include "platform/bundle.h"
#include "platform/locale.h"
#include "temp_bundle.h"

namespace zarvek::installer {
namespace {

using Names = std::vector<std::string>;

// The folder set that many rows below start from, and the one the environment test installs. Rows
// about unusual folder names or fallbacks spell out their own list.
const Names kShipped = {"en", "ar", "he", "zh-Hans", "zh-Hant", "ja",
                        "ko", "de", "fr", "es",      "pt-BR",   "ru"};

// A bundle, the user's languages and the outcome expected of the manager. The expected warning
// text is not a field, because the test derives it from initialized.
struct ChoiceCase {
  const char* name;
  Names localizations;                    // the bundle's .lproj folders
  std::optional<std::string> development; // CFBundleDevelopmentRegion
  Names preferences;                      // the user's languages, best first
  bool initialized;
  // The folder name exactly as the bundle spells it, not a normalised tag: preference "ur-PK" must
  // give "ur_PK" and "ar" must give "AR".
  std::string chosen;
  // The direction of the chosen localisation, not of the user's language: "fa-IR" over the shipped
  // set falls back to "en", so false is expected.
  bool rtl;
};

// Closeness is weighed before preference order: {"uk", "en"} gives "en", although "uk" comes first
// and has "ru" as a distant fallback. When nothing fits, the development localisation is used,
// then "en". That last resort need not be a folder: a bundle with only "de" and "fr" and no
// development localisation still answers "en".
const ChoiceCase kChoices[] = {
    {"exact language", kShipped, "en", {"de"}, true, "de", false},
    {"language with region", kShipped, "en", {"de-AT"}, true, "de", false},
    {"en-GB finds en", kShipped, "en", {"en-GB"}, true, "en", false},
    {"zh-TW finds zh-Hant", kShipped, "en", {"zh-TW"}, true, "zh-Hant", false},
    {"zh-HK finds zh-Hant", kShipped, "en", {"zh-HK"}, true, "zh-Hant", false},
    {"zh-Hant-TW finds zh-Hant", kShipped, "en", {"zh-Hant-TW"}, true, "zh-Hant", false},
    {"zh-CN finds zh-Hans", kShipped, "en", {"zh-CN"}, true, "zh-Hans", false},
    {"bare zh finds zh-Hans", kShipped, "en", {"zh"}, true, "zh-Hans", false},
    {"pt_BR finds pt-BR", kShipped, "en", {"pt_BR"}, true, "pt-BR", false},
    {"pt-PT still finds pt-BR", kShipped, "en", {"pt-PT"}, true, "pt-BR", false},
    {"first preference that fits wins", kShipped, "en", {"fi", "ko", "de"}, true, "ko", false},
    {"a later exact language beats a distant fallback", kShipped, "en", {"uk", "en"}, true, "en",
     false},
    {"Catalan then English: English, not Spanish", kShipped, "en", {"ca-ES", "en-US"}, true, "en",
     false},
    {"Urdu then Arabic: Arabic", kShipped, "en", {"ur", "ar"}, true, "ar", true},
    {"ar-SA finds ar, laid out right to left", kShipped, "en", {"ar-SA"}, true, "ar", true},
    {"Hebrew is right to left", kShipped, "en", {"he-IL"}, true, "he", true},
    {"Persian falls back to the development localisation", kShipped, "en", {"fa-IR"}, true,
     "en", false},
    {"Persian bundle folder", {"en", "ar", "fa"}, "en", {"fa-IR"}, true, "fa", true},
    {"regional Arabic folder", {"en", "ar-SA"}, "en", {"ar-SA"}, true, "ar-SA", true},
    {"upper-case AR folder", {"en", "AR"}, "en", {"ar"}, true, "AR", true},
    {"Urdu folder in POSIX form", {"en", "ur_PK"}, "en", {"ur-PK"}, true, "ur_PK", true},
    {"legacy zh_TW folder", {"English", "French", "zh_TW"}, "English", {"zh-Hant-TW"}, true,
     "zh_TW", false},
    {"legacy English folder", {"English", "French"}, "English", {"en-US"}, true, "English",
     false},
    {"legacy French folder", {"English", "French"}, "English", {"fr-CA"}, true, "French", false},
    {"no match: development localisation", {"de", "en", "fr"}, "fr", {"ja"}, true, "fr", false},
    {"no match, no development localisation: en", {"de", "fr"}, std::nullopt, {"ja"}, true,
     "en", false},
    {"no match, empty development localisation: en", {"de", "fr"}, "", {"ja"}, true, "en",
     false},
    {"no preferences at all", {"de", "fr"}, "de", {}, true, "de", false},
    {"garbage preferences are ignored", {"de", "fr"}, "de", {"", "C", "x!", "fr"}, true, "fr",
     false},
    {"Base folder is never chosen", {"Base", "de"}, "de", {"en"}, true, "de", false},
    {"no localisations", {}, "en", {"en"}, false, "", false},
};

TEST(LanguageChoiceTest, FollowsTheUsersLanguages) {
  for (const ChoiceCase& row : kChoices) {
    SCOPED_TRACE(row.name);
    // A new bundle for each row, so that folders added for one row cannot affect the choice in the
    // next.
    testing::TempBundle temp(row.development);
    for (const std::string& name : row.localizations) temp.AddLocalization(name);
    I18NManager manager(temp.bundle(), row.preferences);

    // The marker shows that success leaves the caller's string alone; starting from an empty
    // string would not reveal that it had been cleared.
    std::string warning = "untouched";
    // EXPECT rather than ASSERT, because the accessors below have defined results after a refusal
    // too: an empty name and left to right.
    EXPECT_EQ(manager.Initialize(warning), row.initialized);
    EXPECT_EQ(warning, row.initialized ? "untouched" : "No localizations found in app bundle.");
    EXPECT_EQ(manager.currentLocalization(), row.chosen);
    EXPECT_EQ(manager.IsRtl(), row.rtl);
  }
}

// With no bundle, the warning and accessors must match those for a bundle with no localisation
// folders.
TEST(LanguageChoiceTest, ExecutableOutsideABundleHasNoLocalizations) {
  I18NManager manager(std::nullopt, {"de"});
  std::string warning;
  EXPECT_FALSE(manager.Initialize(warning));
  EXPECT_EQ(warning, "No localizations found in app bundle.");
  EXPECT_EQ(manager.currentLocalization(), "");
  EXPECT_FALSE(manager.IsRtl());
}

struct RankingCase {
  const char* name;
  Names available;
  Names preferences;
  Names expected;
};

// Order and length both count. For {"en-AU", "de"} the nearer "en-GB" precedes "en", then "de"
// follows and "fr" is dropped. An empty list is a valid answer: the fallback to the development
// localisation is not part of this ranking.
const RankingCase kRankings[] = {
    {"every fit of each preference, best first", {"fr", "en", "en-GB", "de"}, {"en-AU", "de"},
     {"en-GB", "en", "de"}},
    {"duplicates and non-languages dropped", {"de", "de", "Base", "fr"}, {"fr", "de"},
     {"fr", "de"}},
    {"nothing fits", {"de", "fr"}, {"ja", "ko"}, {}},
    {"close later language before a distant fallback", {"es", "en", "ru"}, {"uk", "en"},
     {"en", "ru"}},
    {"no preferences", {"de", "fr"}, {}, {}},
};

TEST(LanguageChoiceTest, RanksAllFittingLocalizations) {
  for (const RankingCase& row : kRankings) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform::Bundle::preferredLocalizationsFromArray(row.available, row.preferences),
              row.expected);
  }
}

// The user's languages come from the POSIX locale settings.
TEST(LanguageChoiceTest, UsesTheLocaleEnvironment) {
  // LANGUAGE holds a colon-separated list and goes before LANG: with "sv:ru" and "en_US.UTF-8",
  // "sv" has no fit, so "ru" wins over "en". It also counts when LANG is "C".
  struct EnvCase {
    const char* language;  // LANGUAGE, or nullptr
    const char* lang;      // LANG
    const char* chosen;
  } cases[] = {
      {nullptr, "pt_BR.UTF-8", "pt-BR"},
      {nullptr, "zh_TW.UTF-8", "zh-Hant"},
      {nullptr, "zh_SG.UTF-8", "zh-Hans"},
      {"zh_Hant_TW", "C", "zh-Hant"},
      {"sv:ru", "en_US.UTF-8", "ru"},
      {nullptr, "C", "en"},
  };
  // One bundle serves all cases, since only the environment changes between them.
  testing::TempBundle temp("en");
  for (const std::string& name : kShipped) temp.AddLocalization(name);
  for (const EnvCase& row : cases) {
    SCOPED_TRACE(row.lang);
    // Stands in for the environment lookup; other names, such as LC_ALL, read as unset. It holds a
    // reference to row, so it must not be used beyond this iteration.
    auto env = [&row](const char* name) -> const char* {
      // The conversion to std::string makes this compare the text; two char pointers would compare
      // addresses.
      if (std::string(name) == "LANGUAGE") return row.language;
      if (std::string(name) == "LANG") return row.lang;
      return nullptr;
    };
    I18NManager manager(temp.bundle(), platform::PreferredLanguages(env));
    std::string warning;
    ASSERT_TRUE(manager.Initialize(warning));
    EXPECT_EQ(manager.currentLocalization(), row.chosen);
  }
}

}  // namespace
}  // namespace zarvek::installer
