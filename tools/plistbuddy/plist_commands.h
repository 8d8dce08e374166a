#pragma once

#include <plist/plist.h>

#include <string>

namespace zarvek::tools::plistbuddy {

// Runs one command on the property list held by root (a dictionary or array
// node owned by the caller):
//   Print [Entry]            the entry (the whole list without one)
//   Set Entry Value          a new value of the entry's own type
//   Add Entry Type [Value]   Type: string, integer, real, bool, data, dict, array
//   Delete Entry
// Entry is ":"-separated keys and array indices, e.g. ":CFBundleURLTypes:0".
// Value is the rest of the command after one space, taken as it stands
// (spaces, quotes and backslashes included). printed receives Print's text;
// changed is set when the list was modified. On failure error holds the
// message and nothing is changed.
bool RunPlistCommand(plist_t root, const std::string& command, std::string& printed,
                     bool& changed, std::string& error);

// The text Print shows for a node: a string as it stands, containers as
// indented "Dict { ... }" / "Array { ... }" blocks, each ending in a newline.
std::string FormatNode(plist_t node);

}  // namespace zarvek::tools::plistbuddy
