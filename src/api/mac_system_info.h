#pragma once

#include <string>

namespace zarvek::installer {

// Facts about the host machine that the version query sends or uses.
class MacSystemInfo {
 public:
  // Whether the machine has a 64-bit ARM processor. False when the system
  // does not say.
  static bool IsArm64();

  // Whether a machine name as the system reports it ("hw.machine" on macOS,
  // uname's machine on Linux) names a 64-bit ARM processor: exactly "arm64"
  // or "aarch64".
  static bool IsArm64MachineName(const std::string& machine);
};

}  // namespace zarvek::installer
