/*
 * Checks how POSIX locale names and environment variables turn into BCP 47 tags, an ordered
 * language list and a region code. The real environment is not read by the rows: EnvOf wraps a map
 * as the lookup that PreferredLanguages and RegionCode take, so results do not depend on the
 * machine. An empty string means a name without a usable tag, and nullopt means no region.
 */
#include "platform/locale.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace zarvek::installer::platform {
namespace {

// The returned pointers lead into the map the lambda holds, so they last only as long as that
// lambda. An absent variable gives nullptr, which is distinct from one set to an empty string.
EnvLookup EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(PosixLocaleToBcp47, ConvertsLocaleNames) {
  // The encoding is dropped, and a modifier counts only when it names a script: @latin becomes
  // Latn, @valencia vanishes. A leftover part refuses the whole name, so de_DE_x gives an empty
  // string and not de-DE.
  const std::pair<const char*, const char*> rows[] = {
      {"sr_RS@latin", "sr-Latn-RS"}, {"de", "de"},
      {"pt_BR", "pt-BR"},        {"en_US.ISO-8859-1", "en-US"}, {"ca_ES@valencia", "ca-ES"},
      {"uz_UZ@cyrillic", "uz-Cyrl-UZ"}, {"C", ""},            {"POSIX", ""},
      {"C.UTF-8", ""},           {"", ""},                      {"x", ""},
      {"en_US/../../etc", ""},   {"es_419", "es-419"},
      {"en_US_POSIX", ""},       {"de_DE_x", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(PosixLocaleToBcp47(in), out) << in;
}

// Chinese territories imply their script; a script subtag given in the
// name is kept (title case) for every language and wins over the territory.
TEST(PosixLocaleToBcp47, ChineseGetsItsScript) {
  const std::pair<const char*, const char*> rows[] = {
      {"zh_TW.UTF-8", "zh-Hant-TW"}, {"zh_HK.UTF-8", "zh-Hant-HK"}, {"zh_MO", "zh-Hant-MO"},
      {"zh_CN.UTF-8", "zh-Hans-CN"}, {"zh_SG.GB2312", "zh-Hans-SG"}, {"zh-tw", "zh-Hant-TW"},
      {"zh", "zh"},                  {"zh_MY", "zh-MY"},             {"zh_Hant_TW", "zh-Hant-TW"},
      {"zh-Hans", "zh-Hans"},        {"zh_hant", "zh-Hant"},         {"zh_Hans_TW", "zh-Hans-TW"},
      {"zh_Hant_HK.UTF-8", "zh-Hant-HK"}, {"sr-Latn", "sr-Latn"},    {"sr_Cyrl_RS", "sr-Cyrl-RS"},
      {"sr_Latn_RS@cyrillic", "sr-Latn-RS"}, {"yue_HK", "yue-HK"},   {"en_GB", "en-GB"},
      {"zh_Hant_TW_x", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(PosixLocaleToBcp47(in), out) << in;
}

TEST(PreferredLanguages, LanguageListThenMessagesLocale) {
  struct Row {
    std::map<std::string, std::string> env;
    std::vector<std::string> expected;
  };
  // LANGUAGE entries come first, then one messages locale: the first non-empty of LC_ALL,
  // LC_MESSAGES and LANG. Repeats collapse, so pt_BR:pt with LC_ALL=pt_BR.UTF-8 gives pt-BR, pt.
  const Row rows[] = {
      {{}, {}},
      {{{"LANG", "C"}}, {}},
      {{{"LANG", "ar_SA.UTF-8"}}, {"ar-SA"}},
      {{{"LANGUAGE", "he:fr_FR"}, {"LANG", "de_DE.UTF-8"}}, {"he", "fr-FR", "de-DE"}},
      {{{"LANGUAGE", "pt_BR:pt"}, {"LC_ALL", "pt_BR.UTF-8"}}, {"pt-BR", "pt"}},
      {{{"LC_ALL", "ja_JP.UTF-8"}, {"LC_MESSAGES", "ko_KR"}, {"LANG", "en_US"}}, {"ja-JP"}},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "ko_KR"}, {"LANG", "en_US"}}, {"ko-KR"}},
      {{{"LANGUAGE", "::C:"}, {"LANG", "ru_RU.UTF-8"}}, {"ru-RU"}},
      {{{"LANG", "zh_TW.UTF-8"}}, {"zh-Hant-TW"}},
      {{{"LANGUAGE", "zh_Hant_TW:sr-Latn:zh_CN"}, {"LANG", "zh_TW.UTF-8"}},
       {"zh-Hant-TW", "sr-Latn", "zh-Hans-CN"}},
  };
  for (const Row& row : rows) EXPECT_EQ(PreferredLanguages(EnvOf(row.env)), row.expected);
}

TEST(RegionCode, TerritoryOfMessagesLocale) {
  struct Row {
    std::map<std::string, std::string> env;
    std::optional<std::string> expected;
  };
  // LANGUAGE has no say here: fr_FR there with LANG=en_GB.UTF-8 gives GB. A script is not taken
  // for a territory, so zh_Hans has no region.
  const Row rows[] = {
      {{{"LANG", "de_DE.UTF-8"}}, "DE"},
      {{{"LANGUAGE", "fr_FR"}, {"LANG", "en_GB.UTF-8"}}, "GB"},
      {{{"LC_ALL", "pt_br"}, {"LANG", "en_US"}}, "BR"},
      {{{"LANG", "de"}}, std::nullopt},
      {{{"LANG", "zh_Hant_TW.UTF-8"}}, "TW"},
      {{{"LANG", "zh_Hans"}}, std::nullopt},
      {{{"LANG", "C.UTF-8"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(RegionCode(EnvOf(row.env)), row.expected);
}

}  // namespace
}  // namespace zarvek::installer::platform
