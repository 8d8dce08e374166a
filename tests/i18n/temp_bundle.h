#pragma once

#include <optional>
#include <string>

#include "platform/bundle.h"
#include "temp_dir.h"

namespace zarvek::installer::testing {

// An application bundle in a fresh temporary folder, removed on destruction:
// Contents/Info.plist (with CFBundleDevelopmentRegion when given) and
// Contents/Resources/<name>.lproj folders holding string tables.
class TempBundle {
 public:
  explicit TempBundle(std::optional<std::string> developmentRegion = std::string("en"));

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
  zarvek::testing::TempDir root_;
  std::string path_;  // <root>/Test.app
};

}  // namespace zarvek::installer::testing
