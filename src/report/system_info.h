#pragma once

#include <string>

// Host facts that the report records carry. Internal to the reporter library.
namespace zarvek::installer {

// Version of the running desktop system; all 0 when the platform gives none
// (always so on Linux).
struct OsVersion {
  long major = 0;
  long minor = 0;
  long patch = 0;
};

// Reads the running system's version. Thread-safe.
OsVersion RunningOsVersion();

// "macOS %ld.%ld.%ld" of the given version.
std::string FormatSystemInfo(const OsVersion& version);

// "macOS %ld.%ld.%ld" of the running system ("macOS 0.0.0" on Linux).
std::string SystemInfoString();

// The computer's host name, or "Mac" when it cannot be read.
std::string HostNameOrDefault();

}  // namespace zarvek::installer
