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

// "zh_TW.UTF-8" -> "zh-TW", "sr_RS@latin" -> "sr-Latn-RS", "de" -> "de";
// empty for "C", "POSIX" and anything that is not a locale name.
std::string PosixLocaleToBcp47(const std::string& name);

}  // namespace zarvek::installer::platform
