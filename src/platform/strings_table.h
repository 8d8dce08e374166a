#pragma once

#include <map>
#include <string>
#include <string_view>

namespace zarvek::installer::platform {

// One localisation table (<name>.lproj/<table>.strings): key -> text, UTF-8.
using StringsTable = std::map<std::string, std::string>;

// Parses the bytes of a .strings file in any of the three forms bundles carry:
//  - old-style text, `"key" = "value";` entries with /* */ and // comments,
//    quoted ("..." or '...') or unquoted strings, escapes \n \t \r \a \b \f \v
//    \\ \" \', \UXXXX (UTF-16 code units, pairs combined) and octal \ooo
//    (NeXTSTEP character set); `"key";` alone maps the key to itself; the whole
//    may be wrapped in { }. Text is UTF-8 (optional BOM) or UTF-16 with a BOM,
//    little or big endian;
//  - XML property list, binary property list: a dictionary; entries whose
//    value is not a string are skipped.
// A repeated key keeps its last value. Strict: anything ill-formed (bad
// encoding, unpaired surrogate, unterminated string or comment, missing ';',
// a value that is not a string) refuses the whole table: returns false,
// leaves `table` empty and sets `error` to an English text.
bool ParseStringsTable(std::string_view bytes, StringsTable& table, std::string& error);

// Reads and parses the file at path; a missing or unreadable file, or one
// above 16 MiB, is refused like malformed content.
bool ReadStringsTableFile(const std::string& path, StringsTable& table, std::string& error);

}  // namespace zarvek::installer::platform
