// The version answer: whatever body a server sends, read into DownloadInfo.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/download_info.h"
#include "api/version_response.h"
#include "core/installer_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zarvek::installer::DownloadInfo;
  zarvek::installer::InstallerConfig config;
  config.installVersion = "1.0.0";
  config.version = "1.0.0";
  config.packageMd5 = "0123456789abcdef0123456789abcdef";
  const std::string body(reinterpret_cast<const char*>(data), size);
  for (const bool arm64 : {false, true}) {
    DownloadInfo info;
    info.version = "untouched";
    std::string error;
    if (zarvek::installer::ReadVersionResponse(body, config, arm64, info, error)) {
      if (info.urls.size() != 1) abort();  // success leaves exactly one link
    } else if (error.empty() || info.version != "untouched" || !info.urls.empty()) {
      abort();  // a failure explains itself and leaves info as it was
    }
  }
  return 0;
}
