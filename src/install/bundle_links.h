#pragma once

#include <string>

namespace zarvek::installer {

// True when every symbolic link below the bundle folder leads to a place at
// or below the bundle: none is absolute, and each relative one, resolved from
// its own folder the way the kernel does (through other links; a missing
// tail taken by its text), stays inside. A copy keeps links as they are, so
// such a bundle's links stay inside it wherever it is installed; any other
// link would let finalising write into another application. Linked folders
// are not entered: the links in them are the ones checked where they lie.
// Reads only; nothing is written. On refusal writes "Failed to copy app
// bundle: " and the reason: a link leading outside, or a link or folder that
// cannot be checked (a loop, a path too long, a folder that cannot be read).
bool CheckBundleLinksStayInside(const std::string& bundle, std::string& error);

}  // namespace zarvek::installer
