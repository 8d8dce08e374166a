#include "installer_on_display.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "installer_copy.h"
#include "platform/bundle.h"
#include "platform/plist_file.h"
#include "platform/running_application.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;
namespace platform = zarvek::installer::platform;

const std::string kAssembledBundle = ZARVEK_INSTALLER_BUNDLE;
const std::string kTestHooksBundle = ZARVEK_TEST_HOOKS_INSTALLER_BUNDLE;
const std::string kArtifacts = ZARVEK_E2E_ARTIFACTS;
constexpr int kWindowMs = 60000;
constexpr int kDialogGoneMs = 30000;

}  // namespace

std::string InstallerOnDisplay::installerIdentifier() {
  return "com.example.zarvekinstaller.e2e-" + std::to_string(::getpid());
}

std::string InstallerOnDisplay::targetIdentifier() {
  return "com.example.zarvek.e2e-" + std::to_string(::getpid());
}

void InstallerOnDisplay::SetUp() {
  // A skip returns from SetUp with temp_ still null, which TearDown tests for.
  if (!VirtualDisplay::Available()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup)";
  // Installers and copies of the application that others run cannot meet
  // ours: this process's copies of both have identifiers of their own.
  for (const std::string& bundle : {kAssembledBundle, kTestHooksBundle}) {
    ASSERT_TRUE(platform::Bundle::bundleWithPath(bundle)) << "no installer bundle at " << bundle;
  }
  ASSERT_GT(refusing_.port(), 0) << "no loopback port to refuse connections on";

  temp_ = std::make_unique<TempDir>();
  installDir_ = temp_->path() + "/Applications";
  std::string error;
  display_ = VirtualDisplay::Start(error, "1280x800x24", temp_->path() + "/xvfb.log");
  ASSERT_TRUE(display_) << error;
  windows_ = XWindows::Open(display_->name(), error);
  ASSERT_TRUE(windows_) << error;
  ASSERT_TRUE(windows_->WatchRoot(error)) << error;
  fs::create_directories(kArtifacts);
}

void InstallerOnDisplay::TearDown() {
  installer_.reset();  // killed if it still runs
  if (!temp_) return;
  // The installer must be gone by now: one still running could open another sample after this list
  // is taken.
  for (pid_t pid : LaunchedSamples()) EXPECT_TRUE(EndProcess(pid)) << "sample " << pid;
}

void InstallerOnDisplay::StartInstaller(const std::string& host, const std::string& caFile,
                                        const std::vector<std::string>& env,
                                        InstallerBuild build) {
  const std::string& assembled =
      build == InstallerBuild::kTestHooks ? kTestHooksBundle : kAssembledBundle;
  std::string error;
  ASSERT_TRUE(CopyInstallerBundle(assembled, bundle(), host, error)) << error;
  ASSERT_TRUE(SetBundleIdentifier(bundle(), installerIdentifier(), error)) << error;
  const std::optional<platform::Bundle> copy = platform::Bundle::bundleWithPath(bundle());
  ASSERT_TRUE(copy);
  fs::create_directories(temp_->path() + "/tmp");

  std::vector<std::string> argv = {copy->executablePath(), "--install-dir", installDir_};
  if (!caFile.empty()) argv.insert(argv.end(), {"--ca-file", caFile});
  std::vector<std::string> changes = {
      "DISPLAY=" + display_->name(),
      "QT_QPA_PLATFORM=xcb",
      "TMPDIR=" + temp_->path() + "/tmp",
      "ZARVEK_VOLUMES_DIR=" + temp_->path() + "/volumes",
      "LANGUAGE=en",
      "LC_ALL=C.UTF-8",
      "LC_MESSAGES",
      "LANG",
      "ZARVEK_ALERT_LOG",
      "ZARVEK_ALERT_ANSWERS",
      "ZARVEK_TARGET_IDENTIFIER=" + targetIdentifier(),
  };
  changes.insert(changes.end(), env.begin(), env.end());
  installerStarted_ = std::chrono::steady_clock::now();
  installer_ = ChildProcess::Start(argv, EnvironmentWith(changes),
                                   temp_->path() + "/installer.log", error);
  ASSERT_TRUE(installer_) << error;
}

// Tests the condition before the deadline, so done() runs at least once even with a limit of 0.
// With 50 ms and a quick condition the checks fall at about 0, 20, 40 and 60 ms; the one at 60 can
// still succeed, and only if it fails is the result false.
bool InstallerOnDisplay::WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::optional<TopLevelWindow> InstallerOnDisplay::WaitForMainWindow() {
  const auto pid = static_cast<std::uint32_t>(installer_->pid());
  std::optional<TopLevelWindow> window =
      windows_->WaitForPainted([&] { return windows_->MainWindow(pid); }, kWindowMs);
  // The running state tells an installer that ended early from one that is slow to draw.
  EXPECT_TRUE(window) << "no drawn window of the installer (process " << pid << ") in "
                      << kWindowMs / 1000 << " s; running: " << InstallerRunning();
  return window;
}

// Pass the id of a dialog just closed as previous, so that it is not returned again while still
// listed. The default XCB_NONE is 0, which is no window's id, so it excludes nothing.
std::optional<TopLevelWindow> InstallerOnDisplay::WaitForDialog(xcb_window_t previous) {
  const auto pid = static_cast<std::uint32_t>(installer_->pid());
  std::optional<TopLevelWindow> dialog = windows_->WaitForPainted(
      [&]() -> std::optional<TopLevelWindow> {
        for (const TopLevelWindow& d : windows_->Dialogs(pid)) {
          if (d.id != previous) return d;
        }
        return std::nullopt;
      },
      kWindowMs);
  EXPECT_TRUE(dialog) << "no drawn dialog of the installer in " << kWindowMs / 1000 << " s";
  return dialog;
}

// Adds no test failure on time-out, unlike the two waits above, so the caller must check the
// result.
bool InstallerOnDisplay::WaitForNoDialog() {
  const auto pid = static_cast<std::uint32_t>(installer_->pid());
  return WaitUntil([&] { return windows_->Dialogs(pid).empty(); }, kDialogGoneMs);
}

std::optional<int> InstallerOnDisplay::WaitForExit(int timeoutMs) {
  return installer_->Wait(timeoutMs);
}

void InstallerOnDisplay::Screenshot(const std::string& name, const QRect& rect) {
  const std::string path = kArtifacts + "/" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                           "-" + name + ".png";
  QImage image;
  std::string error;
  const bool saved = windows_->Capture(rect, image, error) && SavePng(image, path, error);
  EXPECT_TRUE(saved) << error;
  if (saved) std::printf("screenshot: %s\n", path.c_str());
}

std::vector<pid_t> InstallerOnDisplay::LaunchedSamples() const {
  const std::optional<platform::Bundle> sample = platform::Bundle::bundleWithPath(installedApp());
  // Nothing installed means no samples, so TearDown can call this for a test that failed before
  // installing.
  if (!sample) return {};
  return ProcessesWithExecutable(sample->executablePath());
}

std::string InstallerOnDisplay::downloadPath(const std::string& package) const {
  return temp_->path() + "/tmp/ZarvekInstaller/" + package;
}

installer::platform::StringsTable InstallerOnDisplay::EnglishTexts() const {
  installer::platform::StringsTable english;
  std::string error;
  EXPECT_TRUE(installer::platform::ReadStringsTableFile(
      bundle() + "/Contents/Resources/en.lproj/Localizable.strings", english, error))
      << error;
  return english;
}

std::vector<nlohmann::json> JsonLines(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    lines.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return lines;
}

}  // namespace zarvek::testing
