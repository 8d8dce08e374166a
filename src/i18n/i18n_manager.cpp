#include "i18n/i18n_manager.h"

#include <unicode/uloc.h>

#include <algorithm>
#include <utility>

#include "platform/locale.h"

namespace zarvek::installer {
namespace {

constexpr char kNoLocalizations[] = "No localizations found in app bundle.";
constexpr char kTextTable[] = "Localizable";
constexpr char kInfoTable[] = "InfoPlist";
constexpr char kLanguageKey[] = "Language";
constexpr char kDisplayNameKey[] = "CFBundleDisplayName";

}  // namespace

I18NManager::I18NManager() : bundle_(platform::Bundle::mainBundle()) {}

I18NManager::I18NManager(std::optional<platform::Bundle> bundle,
                         std::vector<std::string> preferredLanguages)
    : bundle_(std::move(bundle)), preferredLanguages_(std::move(preferredLanguages)) {}

std::vector<std::string> I18NManager::Preferences() const {
  return preferredLanguages_ ? *preferredLanguages_ : platform::PreferredLanguages();
}

bool I18NManager::Initialize(std::string& warning) {
  if (!bundle_ || bundle_->localizations().empty()) {
    warning = kNoLocalizations;
    return false;
  }
  // The same rule the bundle's table lookup applies, so that lookups read the
  // tables of the localisation recorded here.
  currentLocalization_ = bundle_->localizationForPreferences(Preferences());
  return true;
}

std::string I18NManager::Lookup(const std::string& key, const std::string& table) const {
  if (!bundle_) return key;
  return bundle_->localizedStringForKey(key, "", table, Preferences());
}

std::string I18NManager::Text(int32_t id) const { return TextKey("T" + std::to_string(id)); }

std::string I18NManager::TextKey(const std::string& key) const { return Lookup(key, kTextTable); }

std::string I18NManager::ApiLocale() const {
  // A table without the entry answers with the key itself; that is no
  // language code, so it is treated like an empty entry.
  std::string language = Lookup(kLanguageKey, kInfoTable);
  if (!language.empty() && language != kLanguageKey) return language;
  if (currentLocalization_.find("zh-Hant") != std::string::npos) return "zh_TW";
  if (currentLocalization_.size() < 2) return "en";
  return currentLocalization_.substr(0, 2);
}

std::string I18NManager::BundleDisplayName() const {
  const std::string name = Lookup(kDisplayNameKey, kInfoTable);
  return name == kDisplayNameKey ? std::string() : name;
}

bool I18NManager::IsRtl() const { return IsRightToLeftLocalization(currentLocalization_); }

bool IsRightToLeftLocalization(const std::string& localization) {
  if (localization.empty()) return false;
  // ICU reads BCP 47 and POSIX forms alike once the separators are "_";
  // a name without a script gets the likely one of its language
  // (he -> Hebr, ur -> Arab, az-IR -> Arab, but az -> Latn).
  std::string name = localization;
  std::replace(name.begin(), name.end(), '-', '_');
  return uloc_isRightToLeft(name.c_str()) != 0;
}

}  // namespace zarvek::installer
