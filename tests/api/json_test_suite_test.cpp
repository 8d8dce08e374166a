// The JSON reader of the version query fed with JSONTestSuite's parsing
// cases as real answers over HTTPS: none may crash, every document the suite
// calls invalid must be refused as an invalid answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download/download_manager.h"
#include "maker_service.h"
#include "platform/runtime_settings.h"

namespace zarvek::installer {
namespace {

namespace fs = std::filesystem;

constexpr char kPrefix[] = "Failed to fetch download info from version API: ";
constexpr char kVersionPath[] = "/api/v1/version/latest";

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(JsonTestSuiteTest, EveryParsingCaseIsAnsweredWithoutCrashing) {
  const fs::path suite = fs::path(ZARVEK_TEST_DATA_DIR) / "JSONTestSuite" / "test_parsing";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(suite))
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 300u);

  auto service = testing::MakerService::Start();
  ASSERT_NE(service, nullptr);
  const platform::RuntimeSettings saved = platform::GetRuntimeSettings();
  platform::RuntimeSettings settings = saved;
  settings.caFile = service->caFile();
  platform::SetRuntimeSettings(settings);

  // Every text a refused answer may give; accepted answers are fine too.
  const std::set<std::string> known = {
      std::string(kPrefix) + "Invalid version API response.",
      std::string(kPrefix) + "Version API request failed.",
      std::string(kPrefix) + "Version API returned non-200 status.",
      std::string(kPrefix) + "Version API response missing data.",
      std::string(kPrefix) + "Version API response missing download link.",
  };
  // The package host serves files by path and ignores the query, so an API
  // host under /dl/ answers the version query with these exact bytes.
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < files.size(); ++i) {
    bodies.push_back(ReadBytes(files[i]));
    service->AddPackage("case" + std::to_string(i) + kVersionPath, bodies.back());
  }

  // Several queries at once: each answer costs the service tens of
  // milliseconds of waiting, and the query must be safe on any thread.
  struct Outcome {
    bool ok = false;
    std::string error;
  };
  std::vector<Outcome> outcomes(files.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    InstallerConfig config;
    config.application = "zarvek";
    config.clientType = "mac";
    for (std::size_t i; (i = next++) < files.size();) {
      config.apiHost = service->httpsBase() + "/dl/case" + std::to_string(i);
      DownloadManager manager;
      DownloadInfo info;
      outcomes[i].ok = manager.FetchDownloadInfo(config, info, outcomes[i].error);
    }
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) workers.emplace_back(work);
  for (std::thread& worker : workers) worker.join();

  int refusedInvalid = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string name = files[i].filename().string();
    const Outcome& out = outcomes[i];
    if (name.rfind("n_", 0) == 0) {
      EXPECT_FALSE(out.ok) << name;
      // An empty answer is its own case: no document at all.
      const std::string expected = bodies[i].empty() ? "Version API request failed."
                                                     : "Invalid version API response.";
      EXPECT_EQ(out.error, kPrefix + expected) << name;
      ++refusedInvalid;
    } else if (!out.ok) {
      EXPECT_EQ(known.count(out.error), 1u) << name << ": " << out.error;
    }
  }
  EXPECT_GT(refusedInvalid, 180);
  platform::SetRuntimeSettings(saved);
}

}  // namespace
}  // namespace zarvek::installer
