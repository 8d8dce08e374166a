// config.plist loading: the bundle's configuration file, XML or binary, read
// through the same path-based loader the installer uses.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/installer_config.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarvek::fuzz::MemoryFile file(data, size);
  zarvek::installer::InstallerConfig config;
  std::string error;
  if (zarvek::installer::InstallerConfig::LoadFromPlist(file.path(), config, error)) {
    // A loaded config must yield a usable query and a bundle name.
    if (config.appName.empty() || config.downloadHost.empty()) abort();
    (void)config.BuildVersionLatestUrl();
  } else if (error.empty()) {
    abort();  // every refusal carries its text
  }
  return 0;
}
