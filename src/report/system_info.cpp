#include "report/system_info.h"

#include <unistd.h>

#include <cstdio>

namespace zarvek::installer {

std::string FormatSystemInfo(const OsVersion& version) {
  char text[96];
  std::snprintf(text, sizeof text, "macOS %ld.%ld.%ld", version.major, version.minor,
                version.patch);
  return text;
}

std::string SystemInfoString() { return FormatSystemInfo(RunningOsVersion()); }

std::string HostNameOrDefault() {
  // Zero-filled and one byte short of the buffer, so the name always ends
  // inside it even when the system truncates without a terminator.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "Mac";
  return name;
}

}  // namespace zarvek::installer
