/*
 * Finds config.plist through the bundle and has the loader fill the caller's config. The
 * informative text is written only when loading fails, so callers should pass it in empty.
 */
#include "app/startup_config.h"

namespace zarvek::installer {

bool LoadBundleConfig(const std::optional<platform::Bundle>& bundle, InstallerConfig& config,
                      std::string& message, std::string& informative) {
  const std::optional<std::string> path =
      bundle ? bundle->pathForResource("config", "plist") : std::nullopt;
  if (!path) {
    message = "Missing config.plist";
    return false;
  }
  std::string error;
  if (!InstallerConfig::LoadFromPlist(*path, config, error)) {
    message = "Invalid config.plist";
    informative = error;
    return false;
  }
  return true;
}

}  // namespace zarvek::installer
