#pragma once

#include <optional>
#include <string>

#include "core/installer_config.h"
#include "platform/bundle.h"

namespace zarvek::installer {

// Loads config.plist from the installer bundle's resources. False with the
// start-up alert's texts: "Missing config.plist" (no informative text) when
// there is no bundle or no such resource, "Invalid config.plist" with the
// loader's error text when it cannot be loaded.
bool LoadBundleConfig(const std::optional<platform::Bundle>& bundle, InstallerConfig& config,
                      std::string& message, std::string& informative);

}  // namespace zarvek::installer
