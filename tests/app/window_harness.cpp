/*
 * Sets up a real installer window and its controller inside the test process, working on a
 * temporary bundle and a folder that already holds an installed application. The constructor
 * writes those files, queues answers for the message boxes, then creates window and controller and
 * runs the event loop until the version query has answered or the wait times out. All service
 * hosts point at one refusing local port, so the query ends in an error without any network.
 */
#include "window_harness.h"

#include <unistd.h>

#include <QAbstractButton>
#include <QImage>
#include <QLabel>
#include <QMessageBox>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/exit_code.h"
#include "installer_bundle.h"
#include "plist_builder.h"
#include "session/worker_threads.h"
#include "session_waits.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSkinFiles[] = {"bg1.jpg",     "bg2.jpg",     "bg3.jpg",
                                      "bg1.RTL.jpg", "bg2.RTL.jpg", "bg3.RTL.jpg"};

// Reports success without calling the function it was given, so the session believes its worker
// started and the attempt stays busy for as long as the test needs.
bool NeverStart(std::function<void()>, std::string&) { return true; }

}  // namespace

// One distinct flat colour per picture, so a test can tell from a pixel which file is shown. Other
// names give an invalid QColor.
QColor SkinColor(const std::string& fileName) {
  if (fileName == "bg1.jpg") return QColor(200, 40, 40);
  if (fileName == "bg2.jpg") return QColor(40, 160, 40);
  if (fileName == "bg3.jpg") return QColor(40, 40, 200);
  if (fileName == "bg1.RTL.jpg") return QColor(220, 160, 20);
  if (fileName == "bg2.RTL.jpg") return QColor(20, 180, 180);
  if (fileName == "bg3.RTL.jpg") return QColor(160, 40, 160);
  return QColor();
}

// JPEG is lossy, so colours may shift slightly. The limit is inclusive per channel: with 200
// expected and a tolerance of 8, 192 passes and 191 does not.
bool SameColor(const QColor& actual, const QColor& expected, int tolerance) {
  return std::abs(actual.red() - expected.red()) <= tolerance &&
         std::abs(actual.green() - expected.green()) <= tolerance &&
         std::abs(actual.blue() - expected.blue()) <= tolerance;
}

WindowHarness::WindowHarness(const WindowSetup& setup) {
  // The exit code outlives a harness, so one left by an earlier test would show up in this one.
  installer::ClearInstallerExitCode();
  WriteBundle(setup);
  WriteExistingInstall();

  installer::SessionOptions options;
  options.installDirectory = dir_ / "Applications";
  options.bundle = installer::platform::Bundle::bundleWithPath(bundlePath());
  options.preferredLanguages = std::vector<std::string>{setup.language};
  options.requestTermination = [this] { ++terminationRequests_; };
  if (!setup.runWorkers) options.launchWorker = NeverStart;

  // Queued before the controller exists because the question can appear while the event loop runs
  // below. window_ is read only when the box is answered, and the labels are read before the click
  // lets the session move on.
  answerer_.Queue([this](QMessageBox& box) {
    tipAtFirstAlert_ = window_->progressTipLabel()->text();
    captionAtFirstAlert_ = window_->carouselCaptionLabel()->text();
    box.buttons().at(0)->click();  // already installed: install again
  });
  for (const auto& action : setup.laterAnswers) answerer_.Queue(action);
  window_ = std::make_unique<installer::QtInstallerWindow>(options.bundle);
  controller_ = installer::InstallerWindowController::initWithConfig(Config(), *window_, options);
  EXPECT_TRUE(WaitForVersionAnswer(*controller_)) << "the version query did not answer";
  EXPECT_FALSE(answerer_.seen.empty()) << "the already-installed question was not asked";
}

// The controller was given a reference to the window, so it goes first. The wait comes before the
// members, such as the temporary folder, are destroyed.
WindowHarness::~WindowHarness() {
  controller_.reset();
  window_.reset();
  WaitForSessionThreads();
}

void WindowHarness::WriteBundle(const WindowSetup& setup) const {
  InstallerBundleOptions bundle;
  bundle.identifier = "com.example.zarvekinstaller.window-" + std::to_string(::getpid());
  bundle.languages = {"en", "ar"};
  bundle.config = InstallerBundleOptions::Config::kNone;
  MakeInstallerBundle(bundlePath(), bundle);
  const fs::path contents = fs::path(bundlePath()) / "Contents";
  const fs::path skins = contents / "Resources" / "inskinV2" / "MainWnd";
  fs::create_directories(skins);
  for (const char* name : kSkinFiles) {
    // Takes precedence over skinFolder: a file listed as missing is left out even if a made
    // picture exists.
    if (setup.missingSkins.count(name) != 0) continue;
    const fs::path made = fs::path(setup.skinFolder) / name;
    if (!setup.skinFolder.empty() && fs::is_regular_file(made)) {
      fs::copy_file(made, skins / name);
      continue;
    }
    // Small on purpose: the window stretches whatever it gets.
    QImage image(64, 32, QImage::Format_RGB32);
    image.fill(SkinColor(name));
    ASSERT_TRUE(image.save(QString::fromStdString((skins / name).string()), "JPG", 100)) << name;
  }
}

void WindowHarness::WriteExistingInstall() const {
  const fs::path contents = fs::path(dir_ / "Applications") / "Zarvek.app" / "Contents";
  fs::create_directories(contents);
  // An identifier that no running process has: the running-copy question
  // never comes up, whatever else runs on the machine.
  WriteDictPlist((contents / "Info.plist").string(),
                 {{"CFBundleIdentifier",
                   "com.example.zarvek.window-test." + std::to_string(::getpid())}});
}

installer::InstallerConfig WindowHarness::Config() const {
  const std::string plist = dir_ / "config.plist";
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusing_.port());
  WriteDictPlist(plist, {{"Environment", std::string("dev")},
                         {"ApiHost", refused},
                         {"PayHost", refused},
                         {"DownloadHost", refused}});
  installer::InstallerConfig config;
  std::string error;
  EXPECT_TRUE(installer::InstallerConfig::LoadFromPlist(plist, config, error)) << error;
  return config;
}

}  // namespace zarvek::testing
