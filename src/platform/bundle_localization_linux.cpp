// Localisation side of Bundle: choosing among the bundle's localisations and
// reading its string tables.
#include <unicode/localematcher.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/bundle.h"
#include "platform/locale.h"
#include "platform/strings_table.h"

namespace zarvek::installer::platform {
namespace {

// Folder names that old bundles use instead of language codes.
struct LegacyName {
  const char* name;
  const char* tag;
};
constexpr LegacyName kLegacyNames[] = {
    {"English", "en"},    {"French", "fr"},    {"German", "de"},     {"Italian", "it"},
    {"Spanish", "es"},    {"Dutch", "nl"},     {"Japanese", "ja"},   {"Korean", "ko"},
    {"Swedish", "sv"},    {"Danish", "da"},    {"Norwegian", "nb"},  {"Finnish", "fi"},
    {"Portuguese", "pt"}, {"Russian", "ru"},   {"Polish", "pl"},     {"Turkish", "tr"},
    {"Greek", "el"},      {"Hebrew", "he"},    {"Arabic", "ar"},     {"Czech", "cs"},
    {"Hungarian", "hu"},
};

// A localisation name or a preferred language as an ICU locale; nullopt for
// names that carry no language ("Base", garbage).
std::optional<icu::Locale> LocaleOfName(const std::string& name) {
  if (name.empty() || name == "Base") return std::nullopt;
  std::string tag = name;
  for (const LegacyName& legacy : kLegacyNames)
    if (name == legacy.name) tag = legacy.tag;
  if (tag.find_first_of(".@") != std::string::npos) tag = PosixLocaleToBcp47(tag);
  std::replace(tag.begin(), tag.end(), '_', '-');
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(tag, status);
  if (U_FAILURE(status) || locale.isBogus() || std::strlen(locale.getLanguage()) < 2 ||
      std::strlen(locale.getLanguage()) > 3)
    return std::nullopt;
  return locale;
}

// Index (into candidates) of the best fit for the whole list of desired
// locales (most preferred first); -1 when none fits. The matcher weighs every desired
// locale at once, each later one demoted a little: a close match of a later
// language beats a far fallback of an earlier one (uk, en: en rather than ru).
int32_t BestFit(const std::vector<icu::Locale>& candidates,
                const std::vector<icu::Locale>& desired) {
  if (candidates.empty() || desired.empty()) return -1;
  UErrorCode status = U_ZERO_ERROR;
  icu::LocaleMatcher matcher = icu::LocaleMatcher::Builder()
                                   .setSupportedLocales(candidates.begin(), candidates.end())
                                   .setNoDefaultLocale()
                                   .build(status);
  if (U_FAILURE(status)) return -1;
  icu::Locale::RangeIterator<std::vector<icu::Locale>::const_iterator> desiredRange(
      desired.begin(), desired.end());
  icu::LocaleMatcher::Result result = matcher.getBestMatchResult(desiredRange, status);
  if (U_FAILURE(status)) return -1;
  return result.getSupportedIndex();
}

}  // namespace

std::vector<std::string> Bundle::preferredLocalizationsFromArray(
    const std::vector<std::string>& localizations, const std::vector<std::string>& preferences) {
  // Candidates not yet chosen, as names and as locales, in the given order.
  std::vector<std::string> names;
  std::vector<icu::Locale> locales;
  for (const std::string& name : localizations) {
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    if (auto locale = LocaleOfName(name)) {
      names.push_back(name);
      locales.push_back(*locale);
    }
  }
  std::vector<icu::Locale> desired;
  for (const std::string& preference : preferences)
    if (auto locale = LocaleOfName(preference)) desired.push_back(*locale);
  std::vector<std::string> chosen;
  for (int32_t index; (index = BestFit(locales, desired)) >= 0;) {
    chosen.push_back(names[static_cast<std::size_t>(index)]);
    names.erase(names.begin() + index);
    locales.erase(locales.begin() + index);
  }
  return chosen;
}

std::vector<std::string> Bundle::preferredLocalizationsFromArray(
    const std::vector<std::string>& localizations) {
  return preferredLocalizationsFromArray(localizations, PreferredLanguages());
}

std::string Bundle::localizationForPreferences(const std::vector<std::string>& preferences) const {
  std::vector<std::string> fits = preferredLocalizationsFromArray(localizations(), preferences);
  if (!fits.empty()) return fits.front();
  if (developmentRegion_ && !developmentRegion_->empty()) return *developmentRegion_;
  return "en";
}

std::string Bundle::localizedStringForKey(const std::string& key, const std::string& value,
                                          const std::string& table,
                                          const std::vector<std::string>& preferences) const {
  const std::string file = (table.empty() ? std::string("Localizable") : table) + ".strings";
  std::vector<std::string> places = {localizationForPreferences(preferences) + ".lproj/" + file};
  if (developmentRegion_ && !developmentRegion_->empty())
    places.push_back(*developmentRegion_ + ".lproj/" + file);
  places.push_back(file);

  const std::string& fallback = value.empty() ? key : value;
  for (const std::string& place : places) {
    std::optional<std::string> path = FileInResources(place);
    if (!path) continue;
    StringsTable entries;
    std::string error;
    if (!ReadStringsTableFile(*path, entries, error)) return fallback;
    auto found = entries.find(key);
    return found == entries.end() ? fallback : found->second;
  }
  return fallback;
}

std::string Bundle::localizedStringForKey(const std::string& key, const std::string& value,
                                          const std::string& table) const {
  return localizedStringForKey(key, value, table, PreferredLanguages());
}

}  // namespace zarvek::installer::platform
