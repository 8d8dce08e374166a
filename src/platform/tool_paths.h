#pragma once

#include <string>

namespace zarvek::installer::platform {

// The command-line tools the installation steps start. On the desktop
// platform they are the system's own (/usr/bin/ditto, /usr/bin/hdiutil,
// /usr/bin/xattr, /usr/bin/codesign, /usr/libexec/PlistBuddy). On Linux they
// are the installer's stand-ins, looked up in this order:
//   1. the running installer's own bundle, <bundle>/Contents/MacOS/tools/,
//      when the executable runs from a bundle that has that folder (tools are
//      executables, so they sit beside the main executable and are sealed
//      with it when the installer is signed);
//   2. RuntimeSettings::toolDir, when not empty;
//   3. the build's tool folder (ZARVEK_BUILD_TOOL_DIR), for tests and
//      development runs.
// PATH is never searched. The shell stays /bin/sh.
enum class Tool { kDitto, kHdiutil, kXattr, kCodesign, kPlistBuddy };

// The file name of the tool ("ditto", ..., "PlistBuddy").
const char* ToolName(Tool tool);

// The folder the tools are taken from, chosen as above. Thread-safe; reads
// the runtime settings on every call.
std::string ToolDirectory();

// Absolute path of the tool: ToolDirectory() joined with ToolName(tool).
std::string ToolPath(Tool tool);

// The shell the command runner and scripts run under.
inline constexpr const char kShellPath[] = "/bin/sh";

}  // namespace zarvek::installer::platform
