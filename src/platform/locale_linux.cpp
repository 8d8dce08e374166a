#include "platform/locale.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace zarvek::installer::platform {
namespace {

struct PosixLocaleParts {
  std::string language;
  std::string territory;
  std::string modifier;
};

bool AllOf(const std::string& s, int (*pred)(int)) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [pred](unsigned char c) { return pred(c) != 0; });
}

// language[_territory][.codeset][@modifier]
std::optional<PosixLocaleParts> SplitPosixLocale(const std::string& name) {
  if (name.empty() || name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0)
    return std::nullopt;
  PosixLocaleParts parts;
  std::string rest = name;
  if (auto at = rest.find('@'); at != std::string::npos) {
    parts.modifier = rest.substr(at + 1);
    rest.erase(at);
  }
  if (auto dot = rest.find('.'); dot != std::string::npos) rest.erase(dot);
  if (auto sep = rest.find_first_of("_-"); sep != std::string::npos) {
    parts.territory = rest.substr(sep + 1);
    rest.erase(sep);
  }
  parts.language = rest;
  if (!AllOf(parts.language, isalpha) || parts.language.size() < 2 || parts.language.size() > 3)
    return std::nullopt;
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

std::string ScriptOfModifier(const std::string& modifier) {
  std::string m = Lower(modifier);
  if (m == "latin") return "Latn";
  if (m == "cyrillic") return "Cyrl";
  if (m == "devanagari") return "Deva";
  return "";
}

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
  std::string tag = Lower(parts->language);
  std::string script = ScriptOfModifier(parts->modifier);
  if (!script.empty()) tag += "-" + script;
  if (!parts->territory.empty()) tag += "-" + Upper(parts->territory);
  return tag;
}

std::vector<std::string> PreferredLanguages(const EnvLookup& env) {
  std::vector<std::string> names;
  if (const char* list = Get(env, "LANGUAGE")) {
    std::string all(list);
    std::size_t start = 0;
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
