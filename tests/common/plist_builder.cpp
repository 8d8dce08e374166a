/*
 * Turns a list of key and value pairs into a libplist dictionary and, on request, writes it to
 * disk. Building and writing are separate steps, and a failed write becomes an exception carrying
 * the writer's own text.
 */
#include "plist_builder.h"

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
    // The dictionary takes over the node, and a repeated key replaces the earlier value.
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

}  // namespace zarvek::testing
