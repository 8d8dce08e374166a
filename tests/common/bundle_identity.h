// Bundles with an identifier of their own, so that what a test installs,
// starts, looks for and ends is never a program of the machine's.
#pragma once

#include <string>

namespace zarvek::testing {

// Gives the bundle's Contents/Info.plist another CFBundleIdentifier, keeping
// the file's form and every other key. False with an English text in error.
bool SetBundleIdentifier(const std::string& bundle, const std::string& identifier,
                         std::string& error);

// Writes to `zip` a copy of the ZIP package `package` whose Zarvek.app
// carries `identifier`, extracting it in `work` (made afresh). The entries
// keep their names, links and modes. False with an English text in error.
bool RepackageWithIdentifier(const std::string& package, const std::string& zip,
                             const std::string& work, const std::string& identifier,
                             std::string& error);

}  // namespace zarvek::testing
