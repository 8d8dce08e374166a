// Text lookups and the API language code of the localisation manager.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <plist/plist.h>

#include "i18n/i18n_manager.h"
#include "platform/plist_file.h"
#include "temp_bundle.h"

namespace zarvek::installer {
namespace {

// One bundle with a single localisation folder, the language entry of its InfoPlist table, and the
// API code that must result.
struct ApiLocaleCase {
  const char* localization;           // the only folder, also the development one
  std::optional<std::string> language; // "Language" entry of InfoPlist; nullopt: none
  const char* expected;
};

// With an empty or missing entry the code comes from the folder name: zh-Hant and zh-Hant-HK give
// zh_TW, zh-Hans gives zh, pt-BR loses its region, and the one-letter x ends as en.
const ApiLocaleCase kApiLocales[] = {
    {"zh-Hant", "", "zh_TW"},
    {"zh-Hant-HK", "", "zh_TW"},
    {"zh-Hans", "", "zh"},
    {"de", "", "de"},
    {"pt-BR", "", "pt"},
    {"x", "", "en"},
    {"de", "fr_CA", "fr_CA"},       // a present entry is returned unchanged
    {"zh-Hant", "zh-tw", "zh-tw"},
    {"ja", std::nullopt, "ja"},     // no entry: derived like an empty one
    {"zh-Hant", std::nullopt, "zh_TW"},
};

TEST(I18NManagerTest, ApiLocale) {
  for (const ApiLocaleCase& row : kApiLocales) {
    SCOPED_TRACE(std::string(row.localization) + " / " + row.language.value_or("<none>"));
    testing::TempBundle temp(row.localization);
    temp.AddLocalization(row.localization);
    // The table is written in both branches, so the nullopt rows test a missing entry and not a
    // missing file.
    if (row.language)
      temp.WriteTable(row.localization, "InfoPlist", "\"Language\" = \"" + *row.language + "\";");
    else
      temp.WriteTable(row.localization, "InfoPlist", "\"CFBundleDisplayName\" = \"Test\";");
    // No row has a ko folder, so the preference matches nothing and the manager has to settle on
    // the row's only folder. The assertion on currentLocalization confirms that before the code is
    // compared.
    I18NManager manager(temp.bundle(), {"ko"});
    std::string warning;
    ASSERT_TRUE(manager.Initialize(warning));
    ASSERT_EQ(manager.currentLocalization(), row.localization);
    EXPECT_EQ(manager.ApiLocale(), row.expected);
  }
}

TEST(I18NManagerTest, ApiLocaleWithoutLocalizationsIsEn) {
  // No InfoPlist table at all, or one outside any .lproj folder whose
  // "Language" entry is empty: the empty localisation name gives "en".
  for (const char* table : {static_cast<const char*>(nullptr), "\"Language\" = \"\";"}) {
    SCOPED_TRACE(table ? table : "<no table>");
    testing::TempBundle temp("en");
    if (table) zarvek::testing::WriteFile(temp.resourcePath() + "/InfoPlist.strings", table);
    I18NManager manager(temp.bundle(), {"de"});
    std::string warning;
    // Initialize fails because there is no localisation to choose, yet the manager must still
    // answer ApiLocale afterwards.
    ASSERT_FALSE(manager.Initialize(warning));
    ASSERT_EQ(manager.currentLocalization(), "");
    EXPECT_EQ(manager.ApiLocale(), "en");
  }
}

// Rows of kLookups depend on what is absent here as well: there is no T1007 and no
// already_installed_message. T20 is present but empty, which must differ from missing.
const char kGermanTable[] =
    "/* test table */\n"
    "\"T1006\" = \"Wird geladen …\";\n"
    "\"T-1\" = \"minus eins\";\n"
    "\"T20\" = \"\";\n"
    "\"install_complete\" = \"Fertig\";\n";

// The lookup is a plain function pointer, which lambdas without captures convert to, so one table
// can mix Text and TextKey calls.
struct LookupCase {
  const char* name;
  std::string (*lookup)(const I18NManager&);
  const char* expected;
};

// A numeric id becomes its key by putting T before the decimal number, sign included: 1006 reads
// T1006 and -1 reads T-1. The lowest id would break code that negates it in 32 bits, as 2147483648
// does not fit.
const LookupCase kLookups[] = {
    {"Text(1006) reads T1006", [](const I18NManager& m) { return m.Text(1006); }, "Wird geladen …"},
    {"Text(-1) reads T-1", [](const I18NManager& m) { return m.Text(-1); }, "minus eins"},
    {"named key", [](const I18NManager& m) { return m.TextKey("install_complete"); }, "Fertig"},
    {"missing id shows its key", [](const I18NManager& m) { return m.Text(1007); }, "T1007"},
    {"missing key shows the key",
     [](const I18NManager& m) { return m.TextKey("already_installed_message"); },
     "already_installed_message"},
    {"empty entry shows nothing", [](const I18NManager& m) { return m.Text(20); }, ""},
    {"lowest id", [](const I18NManager& m) { return m.Text(INT32_MIN); }, "T-2147483648"},
};

TEST(I18NManagerTest, LooksUpTextsInTheChosenLocalization) {
  testing::TempBundle temp("en");
  temp.WriteTable("en", "Localizable", "\"T1006\" = \"Downloading…\";\n\"T-1\" = \"minus one\";");
  temp.WriteTable("de", "Localizable", kGermanTable);
  // There is no de-CH folder, so the first preference has to fall back to de before en is tried.
  // The English T1006 differs, so a wrong choice would show.
  I18NManager manager(temp.bundle(), {"de-CH", "en"});
  std::string warning;
  ASSERT_TRUE(manager.Initialize(warning));
  ASSERT_EQ(manager.currentLocalization(), "de");
  for (const LookupCase& row : kLookups) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.lookup(manager), row.expected);
  }
}

// Writes a byte order mark, then two bytes per character with a zero high byte: T (0x54) becomes
// 00 54 in big-endian order and 54 00 in little-endian. This holds for ASCII input only.
std::string Utf16(const std::string& ascii, bool bigEndian) {
  std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    // The zero byte is added as a char, because a "\0" literal would be taken as an empty string.
    bytes += bigEndian ? std::string(1, '\0') + c : std::string(1, c) + '\0';
  }
  return bytes;
}

// Gets the bytes by writing a real file into a scratch bundle and reading it back, so the table
// has the form the platform's own writer produces.
std::string PlistTable(platform::PlistFormat format) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "T1006", plist_new_string("Loading"));
  testing::TempBundle scratch;
  std::string path = scratch.resourcePath() + "/t.plist";
  std::string error;
  EXPECT_TRUE(platform::WritePlistFile(path, dict, format, error)) << error;
  // The dictionary owns the string node set in it, so this one call frees both.
  plist_free(dict);
  return zarvek::testing::ReadFile(path);
}

// A table may come in any of the forms that bundles carry.
TEST(I18NManagerTest, ReadsEveryTableForm) {
  const std::string text = "\"T1006\" = \"Loading\";";
  const struct {
    const char* name;
    std::string bytes;
  } forms[] = {
      {"UTF-8", text},
      {"UTF-16LE", Utf16(text, false)},
      {"UTF-16BE", Utf16(text, true)},
      {"XML property list", PlistTable(platform::PlistFormat::kXml)},
      {"binary property list", PlistTable(platform::PlistFormat::kBinary)},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    testing::TempBundle temp("en");
    // The development localisation en gets no table, so "Loading" can only come from the form
    // under test.
    temp.WriteTable("fr", "Localizable", form.bytes);
    I18NManager manager(temp.bundle(), {"fr"});
    std::string warning;
    ASSERT_TRUE(manager.Initialize(warning));
    EXPECT_EQ(manager.Text(1006), "Loading");
  }
}

struct FallbackCase {
  const char* name;
  const char* chosenTable;  // Localizable.strings of "de"; nullptr: no such file
  const char* developmentTable;
  const char* expected;     // Text(1006)
};

// Only a missing file leads to the development table. A chosen table without T1006, or one whose
// string is never closed, yields the key T1006 even though en has a text for it.
const FallbackCase kFallbacks[] = {
    {"chosen table decides", "\"T1006\" = \"de\";", "\"T1006\" = \"en\";", "de"},
    {"no table in the chosen folder: the development one", nullptr, "\"T1006\" = \"en\";", "en"},
    {"key missing in the chosen table is not looked up elsewhere", "\"T1\" = \"x\";",
     "\"T1006\" = \"en\";", "T1006"},
    {"unreadable chosen table counts as absent", "\"T1006\" = \"de", "\"T1006\" = \"en\";",
     "T1006"},
};

TEST(I18NManagerTest, TableFallbacks) {
  for (const FallbackCase& row : kFallbacks) {
    SCOPED_TRACE(row.name);
    testing::TempBundle temp("en");
    // The de folder must exist even when no table goes into it; otherwise de could not be chosen
    // and the row would not test the fallback.
    temp.AddLocalization("de");
    if (row.chosenTable) temp.WriteTable("de", "Localizable", row.chosenTable);
    temp.WriteTable("en", "Localizable", row.developmentTable);
    I18NManager manager(temp.bundle(), {"de"});
    std::string warning;
    ASSERT_TRUE(manager.Initialize(warning));
    EXPECT_EQ(manager.Text(1006), row.expected);
  }
}

// Rewrites the table under a live manager without a second Initialize, so a text cached from the
// first lookup would fail the test.
TEST(I18NManagerTest, EveryLookupReadsTheTableAgain) {
  testing::TempBundle temp("en");
  temp.WriteTable("en", "Localizable", "\"T10\" = \"first\";");
  I18NManager manager(temp.bundle(), {"en"});
  std::string warning;
  ASSERT_TRUE(manager.Initialize(warning));
  EXPECT_EQ(manager.Text(10), "first");
  temp.WriteTable("en", "Localizable", "\"T10\" = \"second\";");
  EXPECT_EQ(manager.Text(10), "second");
}

// Initialize returns false without a bundle, but each lookup must still give a usable answer: text
// lookups return the key, the API code is en and the display name is empty.
TEST(I18NManagerTest, LookupsWithoutABundleShowKeys) {
  I18NManager manager(std::nullopt, {"en"});
  std::string warning;
  EXPECT_FALSE(manager.Initialize(warning));
  EXPECT_EQ(manager.Text(1006), "T1006");
  EXPECT_EQ(manager.TextKey("install_complete"), "install_complete");
  EXPECT_EQ(manager.ApiLocale(), "en");
  EXPECT_EQ(manager.BundleDisplayName(), "");
}

// The window's title: the chosen table's name, never the bare key.
TEST(I18NManagerTest, BundleDisplayName) {
  testing::TempBundle temp("en");
  temp.WriteTable("en", "InfoPlist", "\"CFBundleDisplayName\" = \"Setup\";");
  // This table exists but has no CFBundleDisplayName, so the he row expects an empty name, neither
  // the key nor "Setup" from the development table.
  temp.WriteTable("he", "InfoPlist", "\"Language\" = \"he\";");
  for (const auto& [preference, expected] :
       {std::pair<const char*, const char*>{"en", "Setup"}, {"he", ""}}) {
    SCOPED_TRACE(preference);
    I18NManager manager(temp.bundle(), {preference});
    std::string warning;
    ASSERT_TRUE(manager.Initialize(warning));
    EXPECT_EQ(manager.BundleDisplayName(), expected);
  }
}

}  // namespace
}  // namespace zarvek::installer
