#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zarvek::installer::platform {

// A folder with the application-bundle layout:
//   X.app/Contents/Info.plist, X.app/Contents/MacOS/, X.app/Contents/Resources/
// Cheap to copy; reads Info.plist once when made. Not tied to any thread.
class Bundle {
 public:
  // The bundle that holds the running executable (…/Contents/MacOS/<exe>);
  // nullopt for an executable outside any bundle.
  static std::optional<Bundle> mainBundle();
  // The bundle at path, or nullopt when path is not a folder.
  static std::optional<Bundle> bundleWithPath(const std::string& path);

  const std::string& bundlePath() const { return path_; }
  std::string resourcePath() const;
  std::string executablePath() const;  // Contents/MacOS/<CFBundleExecutable>

  // CFBundleIdentifier; nullopt when absent or not a string.
  std::optional<std::string> bundleIdentifier() const;
  // Any string entry of Info.plist; nullopt when absent or not a string.
  std::optional<std::string> infoString(const std::string& key) const;

  // Path of Resources/<name>.<type>, else of <development>.lproj/<name>.<type>;
  // nullopt when neither is a file. An empty type means no extension.
  std::optional<std::string> pathForResource(const std::string& name,
                                             const std::string& type) const;
  // Path of Resources/<subdirectory>/<name>.<extension> (Resources/<name>.<extension>
  // for an empty subdirectory), as plain file-system text; nullopt when that is
  // not a file. The file URLForResource names, without URL encoding.
  std::optional<std::string> pathForResource(const std::string& name,
                                             const std::string& extension,
                                             const std::string& subdirectory) const;
  // file:// URL (percent-encoded) of the same file, or nullopt.
  std::optional<std::string> URLForResource(const std::string& name,
                                            const std::string& extension,
                                            const std::string& subdirectory) const;

  // Names of the Resources/*.lproj folders without the suffix, sorted.
  std::vector<std::string> localizations() const;
  // CFBundleDevelopmentRegion; nullopt when absent.
  std::optional<std::string> developmentLocalization() const;

  // Of the given localisation names (folder names such as "pt-BR", "zh_TW",
  // "English"), those that fit the preferred languages (BCP 47 tags), best
  // first, each pick weighing the whole list of preferences (CLDR language
  // matching: an earlier language counts for more, but a close match of a
  // later one beats a distant fallback of an earlier one). Empty when none
  // fits. Without preferences, the user's (platform::PreferredLanguages).
  static std::vector<std::string> preferredLocalizationsFromArray(
      const std::vector<std::string>& localizations);
  static std::vector<std::string> preferredLocalizationsFromArray(
      const std::vector<std::string>& localizations, const std::vector<std::string>& preferences);

  // The localisation whose tables lookups read: the best fit of localizations()
  // for the preferences, else the development localisation, else "en".
  std::string localizationForPreferences(const std::vector<std::string>& preferences) const;

  // Text of key in the string table `table` ("Localizable" when empty), read
  // afresh from <localisation>.lproj/<table>.strings of the localisation above,
  // else of the development localisation, else Resources/<table>.strings; the
  // first file found decides, and one that cannot be read counts as empty.
  // A key the table lacks yields value, or key itself when value is empty.
  // Without preferences, the user's.
  std::string localizedStringForKey(const std::string& key, const std::string& value,
                                    const std::string& table) const;
  std::string localizedStringForKey(const std::string& key, const std::string& value,
                                    const std::string& table,
                                    const std::vector<std::string>& preferences) const;

 private:
  explicit Bundle(std::string path);
  std::optional<std::string> FileInResources(const std::string& relative) const;

  std::string path_;
  std::optional<std::string> identifier_;
  std::optional<std::string> developmentRegion_;
  std::optional<std::string> executable_;
  std::vector<std::pair<std::string, std::string>> infoStrings_;
};

// Percent-encodes a path as a file:// URL (RFC 8089).
std::string FileUrlFromPath(const std::string& path);

}  // namespace zarvek::installer::platform
