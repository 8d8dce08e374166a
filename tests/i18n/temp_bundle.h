#pragma once

#include <optional>
#include <string>

#include "platform/bundle.h"

namespace zarvek::installer::testing {

// An application bundle in a fresh temporary folder, removed on destruction:
// Contents/Info.plist (with CFBundleDevelopmentRegion when given) and
// Contents/Resources/<name>.lproj folders holding string tables.
class TempBundle {
 public:
  explicit TempBundle(std::optional<std::string> developmentRegion = std::string("en"));
  ~TempBundle();
  TempBundle(const TempBundle&) = delete;
  TempBundle& operator=(const TempBundle&) = delete;

  // Creates Resources/<localization>.lproj (empty).
  void AddLocalization(const std::string& localization) const;
  // Writes Resources/<localization>.lproj/<table>.strings with these bytes.
  void WriteTable(const std::string& localization, const std::string& table,
                  const std::string& bytes) const;
  // Copies every <name>.lproj folder of sourceResources into Resources.
  void CopyLocalizations(const std::string& sourceResources) const;

  const std::string& path() const { return path_; }
  std::string resourcePath() const { return path_ + "/Contents/Resources"; }
  platform::Bundle bundle() const;

 private:
  std::string root_;  // the temporary folder
  std::string path_;  // <root>/Test.app
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);

}  // namespace zarvek::installer::testing
