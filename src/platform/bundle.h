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
  // file:// URL of Resources/<subdirectory>/<name>.<extension>, or nullopt.
  std::optional<std::string> URLForResource(const std::string& name,
                                            const std::string& extension,
                                            const std::string& subdirectory) const;

  // Names of the Resources/*.lproj folders without the suffix, sorted.
  std::vector<std::string> localizations() const;
  // CFBundleDevelopmentRegion; nullopt when absent.
  std::optional<std::string> developmentLocalization() const;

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
