#pragma once

// Files in the shape of an application bundle made with the platform's tools
// of 2003, written by tests in place of collected samples that may not be
// redistributed with this repository. Plain text and bytes; no I/O.

#include <string>

namespace zarvek::testing {

// Contents/Info.plist: the old "-//Apple Computer//DTD PLIST 1.0//EN"
// doctype, tab indentation, twelve string entries and nothing else. No
// CFBundleIdentifier; CFBundleDevelopmentRegion is "English" (a language
// name, not a code); CFBundleShortVersionString is "Sample 1.5", no number.
std::string LegacyInfoPlist();

// Contents/Resources/InfoPlist.strings of the same bundle: ASCII, CRLF line
// ends, a comment header and unquoted keys; four entries, among them
// CFBundleName "Sample" and NSHumanReadableCopyright "Copyright 2003 Example".
std::string LegacyInfoPlistStrings();

// A binary property list in the shape of a keyed archive (a nib's
// keyedobjects file): a dictionary of $archiver, $version, $top (UID
// references) and $objects (strings, dictionaries, UIDs, a class chain).
std::string KeyedArchiveBinaryPlist();

}  // namespace zarvek::testing
