#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/bundle.h"

namespace zarvek::installer {

// Chooses the interface language once and answers text lookups from the
// string tables "Localizable" and "InfoPlist" of the installer's bundle.
// Main thread only: Initialize runs once while the window is built, before
// any lookup; the lookups read the tables afresh every time (nothing cached).
class I18NManager {
 public:
  // The main bundle and the user's preferred languages.
  I18NManager();
  // A given bundle (none: no localisations) and fixed preferred languages,
  // best first, as BCP 47 tags.
  I18NManager(std::optional<platform::Bundle> bundle, std::vector<std::string> preferredLanguages);

  // False with warning "No localizations found in app bundle." when the
  // bundle has none (currentLocalization_ stays empty); otherwise true, with
  // warning untouched and the chosen localisation recorded.
  bool Initialize(std::string& warning);

  // Text of the key "T<id>" ("T1006", "T-1").
  std::string Text(int32_t id) const;
  // Text of key in "Localizable": the key itself when the table lacks it, an
  // empty text for an empty entry.
  std::string TextKey(const std::string& key) const;
  // Language code for the API: the "Language" entry of "InfoPlist", else one
  // derived from the chosen localisation ("zh_TW", its first two bytes, "en").
  std::string ApiLocale() const;
  // The bundle's name in the chosen language: "CFBundleDisplayName" of
  // "InfoPlist"; empty when the table lacks it.
  std::string BundleDisplayName() const;
  // True when the chosen localisation is written right to left (Arabic,
  // Hebrew, Persian, Urdu, ...: IsRightToLeftLocalization).
  bool IsRtl() const;

  // The chosen localisation as the bundle names it; empty before Initialize
  // succeeds.
  const std::string& currentLocalization() const { return currentLocalization_; }

 private:
  std::string Lookup(const std::string& key, const std::string& table) const;
  std::vector<std::string> Preferences() const;

  std::optional<platform::Bundle> bundle_;
  // Nullopt: the user's languages, read at each use.
  std::optional<std::vector<std::string>> preferredLanguages_;
  std::string currentLocalization_;
};

// Whether a localisation name ("ar", "he-IL", "fa", "ur_PK", "az-Arab")
// is written right to left, by the script ICU gives it (its own, else the
// likely script of its language). False for an empty name.
bool IsRightToLeftLocalization(const std::string& localization);

}  // namespace zarvek::installer
