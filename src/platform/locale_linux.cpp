/*
 * Turns locale names from the environment into language tags such as "zh-Hant-TW" and into a
 * region code. SplitPosixLocale takes a name apart and rejects what it cannot use;
 * PosixLocaleToBcp47 fixes the letter case, settles the script and joins the parts again.
 * PreferredLanguages does this for LANGUAGE and then the messages locale, while RegionCode takes
 * the territory from the messages locale alone. The environment comes in as a lookup function; the
 * overloads without arguments pass the process's own.
 */
#include "platform/locale.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

namespace zarvek::installer::platform {
namespace {

struct PosixLocaleParts {
  std::string language;
  std::string script;  // four letters as given ("Hant", "latn"); empty when absent
  std::string territory;
  std::string modifier;
};

// False for an empty string, so an absent part never passes as valid. The unsigned char parameter
// keeps bytes above 127 from reaching pred as negative values, which the <cctype> functions do not
// accept.
bool AllOf(const std::string& s, int (*pred)(int)) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [pred](unsigned char c) { return pred(c) != 0; });
}

// The "_" or "-" separated subtags of text; empty subtags kept.
std::vector<std::string> Subtags(const std::string& text) {
  std::vector<std::string> subtags;
  std::size_t start = 0;
  for (std::size_t sep; (sep = text.find_first_of("_-", start)) != std::string::npos;
       start = sep + 1)
    subtags.push_back(text.substr(start, sep - start));
  // Runs even when no separator was found, so the result has at least one element and subtags[0]
  // exists for the caller.
  subtags.push_back(text.substr(start));
  return subtags;
}

// language[_Script][_territory][.codeset][@modifier]; "-" may stand for "_".
std::optional<PosixLocaleParts> SplitPosixLocale(const std::string& name) {
  if (name.empty() || name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0)
    return std::nullopt;
  PosixLocaleParts parts;
  std::string rest = name;
  // The modifier must go before the codeset: in "sr_RS.UTF-8@latin", erasing from the dot first
  // would take "@latin" with it.
  if (auto at = rest.find('@'); at != std::string::npos) {
    parts.modifier = rest.substr(at + 1);
    rest.erase(at);
  }
  if (auto dot = rest.find('.'); dot != std::string::npos) rest.erase(dot);
  std::vector<std::string> subtags = Subtags(rest);
  parts.language = subtags[0];
  std::size_t next = 1;
  // Four letters after the language are a script, anything else a territory: "zh_Hant_TW" fills
  // both, "zh_TW" leaves script empty.
  if (next < subtags.size() && subtags[next].size() == 4 && AllOf(subtags[next], isalpha))
    parts.script = subtags[next++];
  if (next < subtags.size()) parts.territory = subtags[next++];
  // A subtag left over, as in "ca_ES_valencia", rejects the whole name.
  if (next < subtags.size()) return std::nullopt;
  if (!AllOf(parts.language, isalpha) || parts.language.size() < 2 || parts.language.size() > 3)
    return std::nullopt;
  // Digits are allowed because a territory may be a number, as in "es_419". An empty one, as in
  // "en" or "en_", is accepted.
  if (!parts.territory.empty() && !AllOf(parts.territory, isalnum)) return std::nullopt;
  return parts;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string TitleCase(std::string s) {
  s = Lower(std::move(s));
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// Modifiers that name no script, such as "euro", give an empty string.
std::string ScriptOfModifier(const std::string& modifier) {
  std::string m = Lower(modifier);
  if (m == "latin") return "Latn";
  if (m == "cyrillic") return "Cyrl";
  if (m == "devanagari") return "Deva";
  return "";
}

// Chinese is written in two scripts; a tag without one leaves the reader to
// guess, so the territory's script is named. Other languages keep their tag.
std::string ImpliedScript(const std::string& language, const std::string& territory) {
  // The comparisons are exact, so the caller passes the language in lower case and the territory
  // in upper case.
  if (language != "zh") return "";
  if (territory == "TW" || territory == "HK" || territory == "MO") return "Hant";
  if (territory == "CN" || territory == "SG") return "Hans";
  return "";
}

// An empty variable counts as unset, so MessagesLocale goes on to the next one.
const char* Get(const EnvLookup& env, const char* name) {
  const char* value = env(name);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

// The locale that decides the language of messages, as POSIX orders them.
std::string MessagesLocale(const EnvLookup& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* value = Get(env, name)) return value;
  return "";
}

EnvLookup ProcessEnv() {
  return [](const char* name) { return std::getenv(name); };
}

}  // namespace

std::string PosixLocaleToBcp47(const std::string& name) {
  auto parts = SplitPosixLocale(name);
  if (!parts) return "";
  const std::string language = Lower(parts->language);
  const std::string territory = Upper(parts->territory);
  // The first source to name a script wins: the name itself, then the modifier, then the
  // territory. So "sr_RS@latin" gives "sr-Latn-RS" and "zh_TW.UTF-8" gives "zh-Hant-TW".
  std::string script = TitleCase(parts->script);
  if (script.empty()) script = ScriptOfModifier(parts->modifier);
  if (script.empty()) script = ImpliedScript(language, territory);
  std::string tag = language;
  if (!script.empty()) tag += "-" + script;
  if (!territory.empty()) tag += "-" + territory;
  return tag;
}

std::vector<std::string> PreferredLanguages(const EnvLookup& env) {
  std::vector<std::string> names;
  if (const char* list = Get(env, "LANGUAGE")) {
    std::string all(list);
    std::size_t start = 0;
    // The end of the text closes the last name, and start then moves past all.size() to stop the
    // loop: for "de:fr" it goes 0, 3, 6. Empty names between colons are collected too and dropped
    // at conversion.
    while (start <= all.size()) {
      std::size_t end = all.find(':', start);
      if (end == std::string::npos) end = all.size();
      names.push_back(all.substr(start, end - start));
      start = end + 1;
    }
  }
  names.push_back(MessagesLocale(env));

  std::vector<std::string> tags;
  for (const std::string& name : names) {
    std::string tag = PosixLocaleToBcp47(name);
    // Compared after conversion, so "de_DE.UTF-8" and "de-DE" count as one language, kept at its
    // earlier place.
    if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end())
      tags.push_back(tag);
  }
  return tags;
}

std::vector<std::string> PreferredLanguages() { return PreferredLanguages(ProcessEnv()); }

std::optional<std::string> RegionCode(const EnvLookup& env) {
  auto parts = SplitPosixLocale(MessagesLocale(env));
  if (!parts || parts->territory.empty()) return std::nullopt;
  return Upper(parts->territory);
}

std::optional<std::string> RegionCode() { return RegionCode(ProcessEnv()); }

}  // namespace zarvek::installer::platform
