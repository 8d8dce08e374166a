#include "platform/tool_paths.h"

#include <filesystem>
#include <system_error>

#include "platform/bundle.h"
#include "platform/runtime_settings.h"

#ifndef ZARVEK_BUILD_TOOL_DIR
#error "ZARVEK_BUILD_TOOL_DIR must name the build's tool folder"
#endif

namespace zarvek::installer::platform {
namespace {

namespace fs = std::filesystem;

// The tools folder of the bundle the installer runs from, or empty text.
std::string BundledToolDirectory() {
  std::optional<Bundle> main = Bundle::mainBundle();
  if (!main) return {};
  fs::path dir = fs::path(main->bundlePath()) / "Contents" / "MacOS" / "tools";
  std::error_code ec;
  return fs::is_directory(dir, ec) ? dir.string() : std::string();
}

}  // namespace

const char* ToolName(Tool tool) {
  switch (tool) {
    case Tool::kDitto: return "ditto";
    case Tool::kHdiutil: return "hdiutil";
    case Tool::kXattr: return "xattr";
    case Tool::kCodesign: return "codesign";
    case Tool::kPlistBuddy: return "PlistBuddy";
  }
  return "";
}

std::string ToolDirectory() {
  // The bundle cannot change while the process runs: look it up once.
  static const std::string bundled = BundledToolDirectory();
  if (!bundled.empty()) return bundled;
  std::string configured = GetRuntimeSettings().toolDir;
  if (!configured.empty()) return configured;
  return ZARVEK_BUILD_TOOL_DIR;
}

std::string ToolPath(Tool tool) {
  return (fs::path(ToolDirectory()) / ToolName(tool)).string();
}

}  // namespace zarvek::installer::platform
