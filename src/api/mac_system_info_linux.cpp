/*
 * Takes the machine name from uname and lets IsArm64MachineName judge it.
 */
#include <sys/utsname.h>

#include "api/mac_system_info.h"

namespace zarvek::installer {

bool MacSystemInfo::IsArm64() {
  utsname name{};
  if (uname(&name) != 0) return false;
  return IsArm64MachineName(name.machine);
}

}  // namespace zarvek::installer
