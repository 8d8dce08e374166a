#pragma once

#include <atomic>
#include <string>

#include "api/download_info.h"
#include "core/installer_config.h"

namespace zarvek::installer {

// The signed query for the newest package of the configured application.
class VersionApiClient {
 public:
  // Blocks for the whole transfer (up to 30 s to connect, 60 s in all); safe
  // on any thread. True: info.urls holds the one package link, info.version
  // and info.md5 are set. False: info is untouched and error holds the
  // reason, except for an empty answer below 400, which leaves error as the
  // caller passed it. When cancelled (may be null) becomes true, from any
  // thread, the transfer ends at libcurl's next progress call (about once a
  // second while nothing arrives) and the call fails.
  static bool FetchDownloadInfo(const InstallerConfig& config, DownloadInfo& info,
                                std::string& error,
                                const std::atomic<bool>* cancelled = nullptr);
};

}  // namespace zarvek::installer
