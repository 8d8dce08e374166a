#include "plist_builder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace zarvek::testing {

installer::platform::PlistPtr MakeDict(const PlistEntries& entries) {
  plist_t dict = plist_new_dict();
  for (const auto& [key, value] : entries) {
    plist_t node = nullptr;
    if (auto s = std::get_if<std::string>(&value)) node = plist_new_string(s->c_str());
    else if (auto i = std::get_if<int64_t>(&value)) node = plist_new_uint(static_cast<uint64_t>(*i));
    else if (auto b = std::get_if<bool>(&value)) node = plist_new_bool(*b ? 1 : 0);
    else node = plist_new_array();
    plist_dict_set_item(dict, key.c_str(), node);
  }
  return installer::platform::PlistPtr(dict);
}

void WriteDictPlist(const std::string& path, const PlistEntries& entries,
                    installer::platform::PlistFormat format) {
  auto dict = MakeDict(entries);
  std::string error;
  if (!installer::platform::WritePlistFile(path, static_cast<plist_t>(dict.get()), format, error))
    throw std::runtime_error(error);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zarvek-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace zarvek::testing
