#pragma once

#include <string>

#include "core/installer_config.h"

namespace zarvek::installer {

// Prepares the copied bundle for its first launch, in this order: records
// config.channel as the string ZarvekChannel in Contents/Info.plist (when
// the channel is not empty and the file exists), clears every extended
// attribute (outcome ignored), and signs the bundle with
// config.codesignIdentity, else $CODESIGN_IDENTITY, else ad hoc ("-"); a
// named identity that fails is followed by one ad hoc attempt. Changes made
// stay in place whatever the outcome. Blocks while the tools run.
bool FinalizeInstalledApp(const std::string& bundlePath, const InstallerConfig& config,
                          std::string& error);

// The identity finalising signs with, as above.
std::string ChooseSigningIdentity(const InstallerConfig& config);

}  // namespace zarvek::installer
