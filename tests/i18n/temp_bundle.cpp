#include "temp_bundle.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/plist_file.h"

namespace zarvek::installer::testing {
namespace fs = std::filesystem;

TempBundle::TempBundle(std::optional<std::string> developmentRegion) {
  std::string pattern = (fs::temp_directory_path() / "zarvek-i18n-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  root_ = buffer.data();
  path_ = root_ + "/Test.app";
  fs::create_directories(resourcePath());
  fs::create_directories(path_ + "/Contents/MacOS");

  plist_t info = plist_new_dict();
  plist_dict_set_item(info, "CFBundleIdentifier", plist_new_string("com.example.i18n-test"));
  if (developmentRegion)
    plist_dict_set_item(info, "CFBundleDevelopmentRegion",
                        plist_new_string(developmentRegion->c_str()));
  std::string error;
  if (!platform::WritePlistFile(path_ + "/Contents/Info.plist", info,
                                platform::PlistFormat::kXml, error))
    ADD_FAILURE() << "Info.plist: " << error;
  plist_free(info);
}

TempBundle::~TempBundle() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TempBundle::AddLocalization(const std::string& localization) const {
  fs::create_directories(resourcePath() + "/" + localization + ".lproj");
}

void TempBundle::WriteTable(const std::string& localization, const std::string& table,
                            const std::string& bytes) const {
  AddLocalization(localization);
  std::ofstream out(resourcePath() + "/" + localization + ".lproj/" + table + ".strings",
                    std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) ADD_FAILURE() << "cannot write table " << localization << "/" << table;
}

void TempBundle::CopyLocalizations(const std::string& sourceResources) const {
  for (const auto& entry : fs::directory_iterator(sourceResources)) {
    if (entry.path().extension() != ".lproj") continue;
    fs::copy(entry.path(), fs::path(resourcePath()) / entry.path().filename(),
             fs::copy_options::recursive);
  }
}

platform::Bundle TempBundle::bundle() const {
  auto made = platform::Bundle::bundleWithPath(path_);
  if (!made) ADD_FAILURE() << "no bundle at " << path_;
  return *made;
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace zarvek::installer::testing
