#pragma once

#include <plist/plist.h>

#include "platform/bounded_plist.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarvek::installer::platform {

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

// Reads a whole XML or binary property list through the bounded reader
// (bounded_plist.h): input past a limit counts as malformed, with the limit
// named in the description. Only a regular file is read, and never more than
// limits.maxBytes + 1 bytes of it.
PlistReadResult ReadPlistFile(const std::string& path,
                              const PlistLimits& limits = kDefaultPlistLimits);
PlistReadResult ParsePlist(const std::string& bytes,
                           const PlistLimits& limits = kDefaultPlistLimits);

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
