/*
 * Matches two spellings of the 64-bit ARM machine name, case-sensitively.
 */
#include "api/mac_system_info.h"

namespace zarvek::installer {

bool MacSystemInfo::IsArm64MachineName(const std::string& machine) {
  return machine == "arm64" || machine == "aarch64";
}

}  // namespace zarvek::installer
