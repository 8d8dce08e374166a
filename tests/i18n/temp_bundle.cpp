/*
 * Builds a throwaway application bundle on disk for tests. The constructor must lay out the
 * folders and Info.plist first; the other methods then add to Contents/Resources, all working from
 * path_.
 */
#include "temp_bundle.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <filesystem>

#include "platform/plist_file.h"

namespace zarvek::installer::testing {
namespace fs = std::filesystem;

// path_ is built from root_, so root_ must stay declared before it in the class.
TempBundle::TempBundle(std::optional<std::string> developmentRegion)
    : path_(root_ / "Test.app") {
  fs::create_directories(resourcePath());
  fs::create_directories(path_ + "/Contents/MacOS");

  plist_t info = plist_new_dict();
  plist_dict_set_item(info, "CFBundleIdentifier", plist_new_string("com.example.i18n-test"));
  // Without a region the key is left out altogether, not written empty.
  if (developmentRegion)
    plist_dict_set_item(info, "CFBundleDevelopmentRegion",
                        plist_new_string(developmentRegion->c_str()));
  std::string error;
  if (!platform::WritePlistFile(path_ + "/Contents/Info.plist", info,
                                platform::PlistFormat::kXml, error))
    ADD_FAILURE() << "Info.plist: " << error;
  // The dictionary owns the values set in it, so this one call frees them too.
  plist_free(info);
}

void TempBundle::AddLocalization(const std::string& localization) const {
  fs::create_directories(resourcePath() + "/" + localization + ".lproj");
}

void TempBundle::WriteTable(const std::string& localization, const std::string& table,
                            const std::string& bytes) const {
  // An existing folder is no error here, so one localization can take several tables.
  AddLocalization(localization);
  zarvek::testing::WriteFile(
      resourcePath() + "/" + localization + ".lproj/" + table + ".strings", bytes);
}

void TempBundle::CopyLocalizations(const std::string& sourceResources) const {
  for (const auto& entry : fs::directory_iterator(sourceResources)) {
    if (entry.path().extension() != ".lproj") continue;
    // With no overwrite option, a file already present at the destination makes this throw.
    fs::copy(entry.path(), fs::path(resourcePath()) / entry.path().filename(),
             fs::copy_options::recursive);
  }
}

platform::Bundle TempBundle::bundle() const {
  auto made = platform::Bundle::bundleWithPath(path_);
  if (!made) ADD_FAILURE() << "no bundle at " << path_;
  return *made;
}

}  // namespace zarvek::installer::testing
