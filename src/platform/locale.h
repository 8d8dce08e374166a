#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zarvek::installer::platform {

// Reads one environment variable; nullptr when unset.
using EnvLookup = std::function<const char*(const char*)>;

// The user's languages as BCP 47 tags, most preferred first, without
// duplicates: the LANGUAGE colon list, then the messages locale (the first
// set of LC_ALL, LC_MESSAGES, LANG). "C" and "POSIX" name no language.
std::vector<std::string> PreferredLanguages();
std::vector<std::string> PreferredLanguages(const EnvLookup& env);

// The territory of the first set of LC_ALL, LC_MESSAGES, LANG ("DE" of
// "de_DE.UTF-8"); nullopt when that locale names none.
std::optional<std::string> RegionCode();
std::optional<std::string> RegionCode(const EnvLookup& env);

// language[_Script][_territory][.codeset][@modifier], "-" allowed for "_",
// as a BCP 47 tag: "de" -> "de", "pt_BR" -> "pt-BR", "sr_RS@latin" ->
// "sr-Latn-RS", "sr-Latn" -> "sr-Latn". Chinese always names its script: a
// given one is kept ("zh_Hans_TW" -> "zh-Hans-TW"), else TW, HK and MO give
// Hant and CN and SG give Hans ("zh_TW.UTF-8" -> "zh-Hant-TW"); "zh" alone
// stays "zh". Empty for "C", "POSIX" and anything that is not a locale name.
std::string PosixLocaleToBcp47(const std::string& name);

}  // namespace zarvek::installer::platform
