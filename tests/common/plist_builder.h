#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/plist_file.h"

namespace zarvek::testing {

// One dictionary entry of a test property list: a string, an integer, a
// boolean, or an empty array (a value of a type no loader reads as text).
struct PlistArray {};
using PlistValue = std::variant<std::string, int64_t, bool, PlistArray>;
using PlistEntries = std::vector<std::pair<std::string, PlistValue>>;

// Builds a dictionary from entries; the caller owns the result.
installer::platform::PlistPtr MakeDict(const PlistEntries& entries);

// Writes entries as a dictionary property list in the given form.
void WriteDictPlist(const std::string& path, const PlistEntries& entries,
                    installer::platform::PlistFormat format =
                        installer::platform::PlistFormat::kXml);

}  // namespace zarvek::testing
