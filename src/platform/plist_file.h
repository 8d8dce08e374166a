#pragma once

#include <plist/plist.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarvek::installer::platform {

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
// Owns a libplist node tree; released on every path.
using PlistPtr = std::unique_ptr<void, PlistFree>;

enum class PlistFormat { kXml, kBinary };

enum class PlistReadStatus {
  kOk,
  kNotFound,    // no file at the path (or a path component is missing)
  kUnreadable,  // present but cannot be opened or read (rights, a folder, I/O)
  kMalformed,   // read, but not a property list in XML or binary form
};

struct PlistReadResult {
  PlistReadStatus status = PlistReadStatus::kNotFound;
  PlistPtr root;           // set when status is kOk
  PlistFormat format = PlistFormat::kXml;
  std::string description; // English text for every status but kOk
};

// Reads a whole XML or binary property list. Files above 64 MiB count as
// malformed: nothing the installer reads is near that size.
PlistReadResult ReadPlistFile(const std::string& path);
PlistReadResult ParsePlist(const std::string& bytes);

// Writes root in the given form, replacing the file atomically (temp + rename).
bool WritePlistFile(const std::string& path, plist_t root, PlistFormat format,
                    std::string& error);

// The string stored under key in a dictionary; nullopt when the node is not a
// dictionary, the key is absent, or the value is not a string.
std::optional<std::string> DictString(plist_t dict, const std::string& key);

// Calls visit(key, value) for every entry of a dictionary, in dictionary
// order; nothing when the node is null or not a dictionary. value stays owned
// by dict.
void ForEachDictEntry(plist_t dict,
                      const std::function<void(const std::string& key, plist_t value)>& visit);

// Every string entry of a dictionary, in dictionary order; entries of other
// types are passed over.
std::vector<std::pair<std::string, std::string>> DictStrings(plist_t dict);

}  // namespace zarvek::installer::platform
