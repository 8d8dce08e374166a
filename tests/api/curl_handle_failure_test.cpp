// When libcurl cannot make a handle the version query and the download say
// so. libcurl's own allocator seam (curl_global_init_mem) makes its handle
// allocation fail; this must run in a process of its own, before anything
// else starts libcurl, so the tests have their own executable.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "api/curl_transfer.h"
#include "download/download_manager.h"
#include "platform/runtime_settings.h"
#include "temp_dir.h"

namespace zarvek::installer {
namespace {

std::atomic<bool> gFailCalloc{false};

void* CallocUnlessFailing(size_t count, size_t size) {
  if (gFailCalloc.load()) return nullptr;
  return std::calloc(count, size);
}

// Installs the seam before libcurl's one initialisation; later calls in the
// same process only count up libcurl's initialisations.
void UseCallocSeam() {
  ASSERT_EQ(curl_global_init_mem(CURL_GLOBAL_ALL, std::malloc, std::free, std::realloc, strdup,
                                 CallocUnlessFailing),
            CURLE_OK);
  EnsureCurlInitialized();
}

TEST(CurlHandleFailureTest, VersionQueryReportsTheFailedHandle) {
  UseCallocSeam();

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

// Every attempt leaves its empty destination and its empty trace; the next
// attempt deletes the destination first, so the last one's stays.
TEST(CurlHandleFailureTest, DownloadReportsTheFailedHandle) {
  UseCallocSeam();
  namespace fs = std::filesystem;
  zarvek::testing::TempDir root;
  const platform::RuntimeSettings saved = platform::GetRuntimeSettings();
  platform::RuntimeSettings settings = saved;
  settings.tempDir = root.path();
  settings.clock = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  };
  platform::SetRuntimeSettings(settings);

  DownloadManager manager;
  DownloadInfo info;
  info.urls = {"https://127.0.0.1:1/dl/pkg.bin"};
  const std::string destination = root / "package.bin";
  std::string error;
  std::string debugLog;
  gFailCalloc = true;
  const bool ok = manager.DownloadPackage(info, destination, nullptr, error, debugLog);
  gFailCalloc = false;
  platform::SetRuntimeSettings(saved);

  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "curl_easy_init failed.");
  const std::string folder = root / "ZarvekInstaller";
  EXPECT_EQ(debugLog, folder + "/insDowCurlDebug_1700000000_2.txt");
  ASSERT_TRUE(fs::exists(destination));
  EXPECT_EQ(fs::file_size(destination), 0u);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string trace =
        folder + "/insDowCurlDebug_1700000000_" + std::to_string(attempt) + ".txt";
    ASSERT_TRUE(fs::exists(trace)) << trace;
    EXPECT_EQ(fs::file_size(trace), 0u) << trace;
  }
}

}  // namespace
}  // namespace zarvek::installer
