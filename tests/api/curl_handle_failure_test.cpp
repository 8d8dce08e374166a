// When libcurl cannot make a handle the version query says so. libcurl's own
// allocator seam (curl_global_init_mem) makes its handle allocation fail;
// this must run in a process of its own, before anything else starts
// libcurl, so the test has its own executable.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "api/curl_transfer.h"
#include "download/download_manager.h"

namespace zarvek::installer {
namespace {

std::atomic<bool> gFailCalloc{false};

void* CallocUnlessFailing(size_t count, size_t size) {
  if (gFailCalloc.load()) return nullptr;
  return std::calloc(count, size);
}

TEST(CurlHandleFailureTest, VersionQueryReportsTheFailedHandle) {
  ASSERT_EQ(curl_global_init_mem(CURL_GLOBAL_ALL, std::malloc, std::free, std::realloc, strdup,
                                 CallocUnlessFailing),
            CURLE_OK);
  EnsureCurlInitialized();

  InstallerConfig config;
  config.apiHost = "https://127.0.0.1:1";
  config.application = "zarvek";
  config.clientType = "mac";
  DownloadManager manager;
  DownloadInfo info;
  std::string error;
  gFailCalloc = true;
  const bool ok = manager.FetchDownloadInfo(config, info, error);
  gFailCalloc = false;
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "Failed to fetch download info from version API: curl_easy_init failed.");
}

}  // namespace
}  // namespace zarvek::installer
