// An option libcurl refuses stops the transfer before any request, with a
// text that names the option. Every kind of handle (version query, package
// download, report post, debug upload) sets the CA file, and libcurl refuses
// a text longer than CURL_MAX_INPUT_LENGTH, so an over-long CA file name
// makes each of them meet a refused option; the same calls with the real CA
// file reach the service, so a transfer that ignored the refusal would show.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "zarvek/deployment_settings.h"
#include "download/download_manager.h"
#include "maker_service.h"
#include "platform/runtime_settings.h"
#include "report/http_post.h"
#include "report/network_reporter.h"
#include "temp_dir.h"

namespace zarvek::installer {
namespace {

namespace fs = std::filesystem;
using testing::MakerService;

const std::string kRefusedCaFile(8000001, 'a');

std::string RefusedText() {
  return std::string("Failed to set libcurl option CURLOPT_CAINFO: ") +
         curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT);
}

class RefusedOptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = MakerService::Start();
    ASSERT_NE(service_, nullptr);
    service_->AddPackage("pkg.bin", std::string(2 * 1048576, 'p'));
  }
  void TearDown() override { platform::SetRuntimeSettings({}); }

  void UseCaFile(const std::string& caFile) {
    platform::RuntimeSettings settings;
    settings.caFile = caFile;
    settings.tempDir = root_.path() + "/tmp";
    platform::SetRuntimeSettings(settings);
  }

  InstallerConfig Config() const {
    InstallerConfig config;
    config.apiHost = service_->httpsBase();
    config.application = "zarvek";
    config.clientType = "mac";
    config.appKey = deployment::kTestEnvironment.appKey;
    return config;
  }

  std::size_t RequestsTo(const std::string& endpoint) const { return service_->Records(endpoint).size(); }

  testing::TempDir root_;
  std::unique_ptr<MakerService> service_;
};

TEST_F(RefusedOptionTest, VersionQueryFailsNamingTheOption) {
  UseCaFile(kRefusedCaFile);
  DownloadManager manager;
  DownloadInfo info;
  std::string error;
  EXPECT_FALSE(manager.FetchDownloadInfo(Config(), info, error));
  EXPECT_EQ(error, "Failed to fetch download info from version API: " + RefusedText());
  EXPECT_EQ(RequestsTo("/api/v1/version/latest"), 0u);
}

TEST_F(RefusedOptionTest, DownloadFailsNamingTheOptionInEveryAttempt) {
  UseCaFile(kRefusedCaFile);
  DownloadInfo info;
  info.urls = {service_->httpsBase() + "/dl/pkg.bin"};
  const std::string destination = root_.path() + "/package.bin";
  DownloadManager manager;
  std::string error;
  std::string debugLog;
  DownloadFailure kind = DownloadFailure::kNone;
  EXPECT_FALSE(manager.DownloadPackage(info, destination, nullptr, error, debugLog, &kind));
  EXPECT_EQ(error, RefusedText());
  EXPECT_EQ(kind, DownloadFailure::kLocal);
  // As when no handle can be made at all: the empty destination and the
  // trace stay, and nothing was asked of the network.
  ASSERT_TRUE(fs::exists(destination));
  EXPECT_EQ(fs::file_size(destination), 0u);
  EXPECT_TRUE(fs::exists(debugLog));
  EXPECT_EQ(RequestsTo("/dl/pkg.bin"), 0u);
}

TEST_F(RefusedOptionTest, ReportsAreNotSent) {
  struct Case {
    const char* name;
    std::string caFile;
    std::size_t requests;
  };
  const Case cases[] = {{"real CA file", service_->caFile(), 1}, {"refused CA file", kRefusedCaFile, 0}};
  const std::string trace = root_.path() + "/trace.txt";
  std::ofstream(trace) << "trace";
  for (const Case& c : cases) {
    ASSERT_TRUE(service_->Control("clear-records", nlohmann::json::object()));
    UseCaFile(c.caFile);
    // Over plain HTTP, where the CA file plays no part: only the refusal
    // itself can keep these from the service.
    InstallerConfig config = Config();
    config.apiHost = service_->httpBase();
    HttpPost(config.apiHost + "/api/v1/device/install", config, "{}",
             "Content-Type: application/json", 5, 10);
    NetworkReporter(config).UploadDebugReport(trace);
    EXPECT_EQ(RequestsTo("/api/v1/device/install"), c.requests) << c.name;
    EXPECT_EQ(RequestsTo("/api/v1/upload/report"), c.requests) << c.name;
  }
}

}  // namespace
}  // namespace zarvek::installer
