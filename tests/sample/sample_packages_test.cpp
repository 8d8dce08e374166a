#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/installer_config.h"
#include "download/download_manager.h"
#include "download/md5_file.h"
#include "install/command_runner.h"
#include "install/install_manager.h"
#include "maker_service.h"
#include "platform/plist_file.h"
#include "platform/runtime_settings.h"
#include "platform/temp_dir.h"
#include "temp_dir.h"

extern char** environ;

namespace zarvek::installer {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

constexpr std::uintmax_t kPackageFloor = 1048576;
const std::string kBundle = ZARVEK_SAMPLE_BUNDLE;
const std::string kPackages = ZARVEK_SAMPLE_PACKAGES;
const std::string kVersion = ZARVEK_SAMPLE_VERSION;

// The installer bundle's own configuration: its channel and bundle name.
InstallerConfig ShippedConfig() {
  InstallerConfig config;
  std::string error;
  EXPECT_TRUE(InstallerConfig::LoadFromPlist(
      std::string(ZARVEK_SOURCE_DIR) + "/resources/config.plist", config, error))
      << error;
  return config;
}

std::uintmax_t BytesBelow(const fs::path& path) {
  if (!fs::is_directory(path)) return fs::file_size(path);
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    if (entry.is_regular_file() && !entry.is_symlink()) total += entry.file_size();
  }
  return total;
}

// Everything an installed sample must show: identity, the channel stamp,
// the link kept as a link, the payload intact, and a program that runs and
// reads its own bundle.
void ExpectInstalledSample(const std::string& target, const std::string& channel) {
  auto info = platform::ReadPlistFile(target + "/Contents/Info.plist");
  ASSERT_TRUE(info.root);
  EXPECT_EQ(platform::DictString(info.root.get(), "CFBundleIdentifier"), "com.jmq.qtzarvek");
  EXPECT_EQ(platform::DictString(info.root.get(), "ZarvekChannel"), channel);

  const fs::path current = target + "/Contents/Resources/Current";
  EXPECT_TRUE(fs::is_symlink(current));
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(current, ec), fs::path("Versions/" + kVersion));
  EXPECT_FALSE(ReadFile(current.string() + "/ReadMe.txt").empty());
  EXPECT_TRUE(ReadFile(target + "/Contents/Resources/artwork.bin") ==
              ReadFile(kBundle + "/Contents/Resources/artwork.bin"));

  int exitCode = -1;
  std::string output;
  EXPECT_TRUE(RunCommand({target + "/Contents/MacOS/Zarvek", "--info"}, exitCode, output))
      << output;
  EXPECT_EQ(output, "identifier=com.jmq.qtzarvek\nversion=" + kVersion + "\nchannel=" + channel +
                        "\nbundle=" + target + "\n");
}

// Installations into a private folder, with the volumes folder of the disk
// image tool inside it too.
class SamplePackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(downloads());
    fs::create_directories(applications());
    ::setenv("ZARVEK_VOLUMES_DIR", (dir_ / "volumes").c_str(), 1);
    ::unsetenv("CODESIGN_IDENTITY");
  }
  void TearDown() override { ::unsetenv("ZARVEK_VOLUMES_DIR"); }

  std::string downloads() const { return dir_ / "ZarvekInstaller"; }
  std::string applications() const { return dir_ / "Applications"; }

  TempDir dir_;
};

// Each package as the installer receives it: a file in its download folder
// (the folder form is installed from where the build made it).
TEST_F(SamplePackageTest, EveryPackageInstallsARunnableStampedSample) {
  const InstallerConfig config = ShippedConfig();
  ASSERT_EQ(config.appName, "Zarvek.app");
  struct Row {
    const char* name;
    std::string source;
    bool copyToDownloads;
  };
  const Row rows[] = {
      {"zip", kPackages + "/Zarvek.zip", true},
      {"disk image", kPackages + "/Zarvek.dmg", true},
      {"bundle as one file", kPackages + "/Zarvek.app", true},
      {"bundle folder", kBundle, false},
  };
  ASSERT_GE(fs::file_size(kBundle + "/Contents/Resources/artwork.bin"), kPackageFloor * 3 / 2);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_GE(BytesBelow(row.source), kPackageFloor);
    std::string package = row.source;
    if (row.copyToDownloads) {
      package = downloads() + "/" + fs::path(row.source).filename().string();
      fs::copy_file(row.source, package, fs::copy_options::overwrite_existing);
    }
    std::string installed;
    std::string error;
    ASSERT_TRUE(InstallManager().InstallPackage(package, config, applications(), installed, error))
        << error;
    const std::string target = applications() + "/Zarvek.app";
    EXPECT_EQ(installed, target);

    ExpectInstalledSample(target, config.channel);
  }
}

// The demo scenarios of the reference service: the version API answers with
// the sample's package, its MD5 and the sample's version, and the package
// downloads, passes the download's checks and installs.
TEST_F(SamplePackageTest, DemoScenariosServeInstallablePackages) {
  platform::RuntimeSettings saved = platform::GetRuntimeSettings();
  for (const std::string flavour : {"zip", "dmg", "app"}) {
    SCOPED_TRACE(flavour);
    const auto scenario = nlohmann::json::parse(
        ReadFile(std::string(ZARVEK_SOURCE_DIR) + "/service/scenarios/demo-" + flavour + ".json"));
    const std::string name = scenario["releases"][0]["package"].get<std::string>();
    ASSERT_EQ(name, "Zarvek." + flavour);
    auto service = testing::MakerService::Start(scenario);
    ASSERT_TRUE(service);
    service->AddPackage(name, ReadFile(kPackages + "/" + name));
    platform::RuntimeSettings settings = saved;
    settings.caFile = service->caFile();
    settings.tempDir = dir_.path();
    platform::SetRuntimeSettings(settings);

    InstallerConfig config = ShippedConfig();
    config.apiHost = service->httpsBase();
    config.downloadHost = service->httpsBase();
    DownloadManager downloader;
    DownloadInfo info;
    std::string error;
    ASSERT_TRUE(downloader.FetchDownloadInfo(config, info, error)) << error;
    EXPECT_EQ(info.urls, std::vector<std::string>{service->httpsBase() + "/dl/" + name});
    EXPECT_EQ(info.md5, Md5HexOfFile(kPackages + "/" + name));
    EXPECT_EQ(info.version, kVersion);

    const std::string package = platform::InstallerTempFolder() + "/" + name;
    std::string debugLog;
    ASSERT_TRUE(downloader.DownloadPackage(info, package, {}, error, debugLog)) << error;
    std::string installed;
    ASSERT_TRUE(InstallManager().InstallPackage(package, config, applications(), installed, error))
        << error;
    ExpectInstalledSample(installed, config.channel);
    platform::SetRuntimeSettings(saved);
  }
}

// A bundle package that is a file is taken for the ZIP of a bundle; one
// that is no archive fails as a ZIP does, before anything is installed.
TEST_F(SamplePackageTest, BundleFileThatIsNoArchiveFailsToUnzip) {
  const std::string package = downloads() + "/Zarvek.app";
  testing::WriteFile(package, std::string(kPackageFloor * 2, 'z'));
  std::string installed = "unset";
  std::string error;
  EXPECT_FALSE(
      InstallManager().InstallPackage(package, ShippedConfig(), applications(), installed, error));
  EXPECT_EQ(error.rfind("Failed to unzip package: ", 0), 0u) << error;
  EXPECT_EQ(installed, "unset");
  EXPECT_FALSE(fs::exists(applications() + "/Zarvek.app"));
}

// Starts the sample with extra environment entries; its process id, or -1.
pid_t Spawn(const std::string& program, const std::vector<std::string>& extraEnvironment) {
  std::vector<std::string> entries(extraEnvironment);
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = program;
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  return ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()) == 0 ? pid : -1;
}

// The window stays up until it is told to go; SIGTERM ends the program
// through its event loop with exit status 0.
TEST(SampleProgramTest, ShowsItsWindowAndQuitsCleanlyOnSigterm) {
  TempDir dir;
  const std::string shot = dir / "window.png";
  const pid_t pid = Spawn(kBundle + "/Contents/MacOS/Zarvek",
                          {"QT_QPA_PLATFORM=offscreen", "ZARVEK_SAMPLE_SCREENSHOT=" + shot});
  ASSERT_GT(pid, 0);
  // The picture is taken from inside the running event loop, after the
  // signal handlers are in place.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  bool exited = false;
  while (!fs::exists(shot) && std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(exited) << "the sample ended on its own, status " << status;
  EXPECT_TRUE(fs::exists(shot));
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the window did not stay open";

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  EXPECT_EQ(ReadFile(shot).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace zarvek::installer
