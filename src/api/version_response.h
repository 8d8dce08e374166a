#pragma once

#include <string>

#include "api/download_info.h"
#include "core/installer_config.h"

namespace zarvek::installer {

// Reads a version API answer body into info: the link (the arm64 link is
// consulted only when arm64 is true), the version and the MD5, with the
// configuration's fallbacks. On failure returns false with the reason in
// error and leaves info untouched. The body may be anything a server sends.
bool ReadVersionResponse(const std::string& body, const InstallerConfig& config, bool arm64,
                         DownloadInfo& info, std::string& error);

}  // namespace zarvek::installer
