// Ctrl+Q on the assembled installer, mid-download, on a virtual display:
// keys typed through XTEST (xdotool), the question answered with Return,
// and the same clean cancel as a signal: exit 1, the partial package gone,
// nothing installed, the cancel records at the maker service.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "bundle_identity.h"
#include "installer_on_display.h"
#include "maker_service.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kPackage[] = "Zarvek.zip";
constexpr int kExitCancelled = 1;

std::uintmax_t SizeOrZero(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

class KeyboardStopE2e : public InstallerOnDisplay {
 protected:
  // A service whose only release is the sample's ZIP, for this test's
  // target identifier, dripped so that its download lasts about 20 s.
  std::unique_ptr<MakerService> StartSlowService(std::uintmax_t& packageSize) {
    std::unique_ptr<MakerService> service = MakerService::Start(
        {{"releases", nlohmann::json::array({{{"package", kPackage}, {"number", "1.0.0"}}})}});
    if (!service) return nullptr;
    const std::string served = service->packageDir() + "/" + kPackage;
    std::string error;
    EXPECT_TRUE(RepackageWithIdentifier(std::string(ZARVEK_SAMPLE_PACKAGES) + "/" + kPackage,
                                        served, *temp_ / "package", targetIdentifier(), error))
        << error;
    packageSize = fs::file_size(served);
    EXPECT_TRUE(service->Control("fault", {{"path", std::string("/dl/") + kPackage},
                                           {"fault", "slow"},
                                           {"rate", packageSize / 20}}));
    return service;
  }

  void Type(const std::string& keys) {
    std::string error;
    auto xdotool = ChildProcess::Start({XDOTOOL_PROGRAM, "key", "--delay", "50", keys},
                                       EnvironmentWith({"DISPLAY=" + display_->name()}),
                                       *temp_ / "xdotool.log", error);
    ASSERT_NE(xdotool, nullptr) << error;
    ASSERT_EQ(xdotool->Wait(30000), 0) << keys;
  }
};

TEST_F(KeyboardStopE2e, CtrlQThenReturnStopsTheDownloadCleanly) {
  std::uintmax_t packageSize = 0;
  std::unique_ptr<MakerService> service = StartSlowService(packageSize);
  ASSERT_TRUE(service);
  StartInstaller(service->httpsBase(), service->caFile());
  ASSERT_TRUE(installer_);
  const std::optional<TopLevelWindow> window = WaitForMainWindow();
  ASSERT_TRUE(window);
  const std::string download = downloadPath(kPackage);
  ASSERT_TRUE(WaitUntil([&] { return SizeOrZero(download) > 0; }, 60000))
      << "the download never began";
  ASSERT_LT(SizeOrZero(download), packageSize) << "the download ended before the keys";

  Type("ctrl+q");
  const std::optional<TopLevelWindow> question = WaitForDialog();
  ASSERT_TRUE(question);
  Screenshot("stop-question", window->geometry | question->geometry);
  EXPECT_TRUE(InstallerRunning()) << "the question alone ended the installer";

  Type("Return");
  EXPECT_EQ(WaitForExit(60000), kExitCancelled);
  EXPECT_FALSE(fs::exists(download)) << "the partial package stayed";
  EXPECT_FALSE(fs::exists(installedApp())) << "something was installed";
  const auto records = service->WaitForRecords("/api/v1/device/install", 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["payload"]["record"]["status"], "2");
  EXPECT_EQ(records[0]["payload"]["record"]["comment"], "Install cancel");
  EXPECT_EQ(service->WaitForRecords("/api/v2/device/log", 1, 10000, "ins_quit").size(), 1u);
}

}  // namespace
}  // namespace zarvek::testing
