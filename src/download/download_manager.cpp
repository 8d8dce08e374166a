#include "download/download_manager.h"

#include "api/version_api_client.h"
#include "api/version_api_errors.h"

namespace zarvek::installer {

bool DownloadManager::FetchDownloadInfo(const InstallerConfig& config, DownloadInfo& info,
                                        std::string& error) {
  info = DownloadInfo{};
  if (VersionApiClient::FetchDownloadInfo(config, info, error, &cancelRequested_)) return true;
  const std::string reason = error.empty() ? kVersionApiRequestFailed : error;
  error = kVersionApiErrorPrefix + reason;
  return false;
}

}  // namespace zarvek::installer
