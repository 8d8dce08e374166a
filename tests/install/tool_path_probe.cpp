// Test helper: prints the tool folder the installer would use, after setting
// the runtime tool folder to argv[1] when given. Copied into bundles by the
// tool path tests.
#include <cstdio>

#include "platform/runtime_settings.h"
#include "platform/tool_paths.h"

int main(int argc, char** argv) {
  using namespace zarvek::installer::platform;
  if (argc > 1) {
    RuntimeSettings settings = GetRuntimeSettings();
    settings.toolDir = argv[1];
    SetRuntimeSettings(settings);
  }
  std::printf("%s\n", ToolPath(Tool::kPlistBuddy).c_str());
  return 0;
}
