#pragma once

// Extended attributes of one file, never following a symbolic link, and the
// mapping between macOS attribute names and Linux's "user." namespace
// ("com.apple.quarantine" <-> "user.com.apple.quarantine").

#include <string>
#include <string_view>
#include <vector>

namespace zarvek::tools {

// A macOS name gets the "user." prefix; a name that already carries a Linux
// namespace ("user.", "trusted.", "security.", "system.") is kept.
std::string ToLinuxXattrName(std::string_view macName);

// The Linux name under which an attribute that a package's volume or
// archive gives the platform name `macName` is written, or "" when the
// platform's files cannot carry it: names in Linux's own namespaces
// ("trusted.", "security.", "system."; file capabilities, ACLs), the
// platform's protected "com.apple.system." names, and empty names or names
// over the platform's 127 bytes. Such attributes are dropped, never applied.
std::string ImportedXattrName(std::string_view macName);

// Drops the "user." prefix; other namespaces are shown unchanged.
std::string ToMacXattrName(std::string_view linuxName);

// True for names in the "user." namespace, the ones a macOS tool sees.
bool IsUserXattr(std::string_view linuxName);

// All attribute names of `path` (Linux names). A file system without
// attribute support yields an empty list.
bool ListXattrs(const std::string& path, std::vector<std::string>& names,
                std::string& error);

bool GetXattr(const std::string& path, const std::string& name,
              std::string& value, std::string& error);

bool SetXattr(const std::string& path, const std::string& name,
              std::string_view value, std::string& error);

// Removes one attribute; `missing` is set (and true returned) when the file
// did not have it.
bool RemoveXattr(const std::string& path, const std::string& name,
                 bool& missing, std::string& error);

}  // namespace zarvek::tools
