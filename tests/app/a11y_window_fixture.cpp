/*
 * Builds a throwaway installer bundle on disk and starts a real window and controller over it, so
 * that tests can inspect the interface in one language. The constructor does all the work in
 * order: process-wide settings, bundle files, session options, window, controller, then a wait for
 * the version answer. Expected texts are read from the source tree's tables rather than from the
 * window, which lets tests compare the two.
 */
#include "a11y_window_fixture.h"

#include <unistd.h>

#include <filesystem>

#include "core/exit_code.h"
#include "platform/runtime_settings.h"
#include "platform/strings_table.h"
#include "plist_builder.h"
#include "session/worker_threads.h"
#include "session_waits.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kResources = fs::path(ZARVEK_SOURCE_DIR) / "resources";

// Reports success without running the function it is given, so the session carries on as if its
// worker had been launched.
bool NeverStart(std::function<void()>, std::string&) { return true; }

// For "ar" and "Localizable" this reads resources/ar.lproj/Localizable.strings, anew on each call.
// An unreadable table and an absent key both give an empty string, so check for empty before
// comparing.
std::string TableText(const std::string& language, const std::string& table,
                      const std::string& key) {
  installer::platform::StringsTable entries;
  std::string error;
  const fs::path path = kResources / (language + ".lproj") / (table + ".strings");
  if (!installer::platform::ReadStringsTableFile(path.string(), entries, error)) return "";
  const auto found = entries.find(key);
  return found == entries.end() ? "" : found->second;
}

}  // namespace

LanguageWindow::LanguageWindow(const std::string& language, const std::string& skinFolder,
                               std::function<void()> onTermination)
    : language_(language), onTermination_(std::move(onTermination)) {
  // The exit code outlives a fixture, so one left by an earlier window in the same process is
  // cleared first.
  installer::ClearInstallerExitCode();
  // A fresh installation looks for running copies of an identifier that no
  // process has: a copy of the application running on the machine asks
  // nothing here.
  installer::platform::RuntimeSettings settings = installer::platform::GetRuntimeSettings();
  settings.defaultTargetIdentifier = "com.example.zarvek.a11y-test." + std::to_string(::getpid());
  installer::platform::SetRuntimeSettings(settings);
  WriteBundle(skinFolder);
  fs::create_directories(dir_ / "Applications");

  installer::SessionOptions options;
  options.installDirectory = dir_ / "Applications";
  options.bundle = installer::platform::Bundle::bundleWithPath(dir_ / "Installer.app");
  options.preferredLanguages = std::vector<std::string>{language};
  options.requestTermination = [this] {
    // Counted before the callback runs, so the callback already sees the new total.
    ++terminationRequests_;
    if (onTermination_) onTermination_();
  };
  options.launchWorker = NeverStart;
  window_ = std::make_unique<installer::QtInstallerWindow>(options.bundle);
  controller_ = installer::InstallerWindowController::initWithConfig(Config(), *window_, options);
  WaitForVersionAnswer(*controller_);
}

LanguageWindow::~LanguageWindow() {
  // The controller was given a reference to the window, so it goes first.
  controller_.reset();
  window_.reset();
  // Members are destroyed only after this body, so the temporary folder and the port still exist
  // during the wait.
  WaitForSessionThreads();
}

std::string LanguageWindow::Text(const std::string& key) const {
  return TableText(language_, "Localizable", key);
}

std::string LanguageWindow::DisplayName() const {
  return TableText(language_, "InfoPlist", "CFBundleDisplayName");
}

void LanguageWindow::WriteBundle(const std::string& skinFolder) const {
  const fs::path contents = fs::path(dir_ / "Installer.app") / "Contents";
  fs::create_directories(contents / "Resources");
  WriteDictPlist((contents / "Info.plist").string(),
                 {{"CFBundleIdentifier", std::string("com.example.zarvekinstaller.a11y")},
                  {"CFBundleDevelopmentRegion", std::string("en")}});
  for (const auto& entry : fs::directory_iterator(kResources)) {
    if (entry.path().extension() != ".lproj") continue;
    fs::copy(entry.path(), contents / "Resources" / entry.path().filename(),
             fs::copy_options::recursive);
  }
  if (skinFolder.empty() || !fs::is_directory(skinFolder)) return;
  const fs::path skins = contents / "Resources" / "inskinV2" / "MainWnd";
  fs::create_directories(skins);
  // The target folder already exists, so the contents of skinFolder land directly in it, not in a
  // subfolder of that name.
  fs::copy(skinFolder, skins, fs::copy_options::recursive);
}

installer::InstallerConfig LanguageWindow::Config() const {
  const std::string plist = dir_ / "config.plist";
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusing_.port());
  WriteDictPlist(plist, {{"Environment", std::string("dev")},
                         {"ApiHost", refused},
                         {"PayHost", refused},
                         {"DownloadHost", refused}});
  installer::InstallerConfig config;
  std::string error;
  installer::InstallerConfig::LoadFromPlist(plist, config, error);
  return config;
}

}  // namespace zarvek::testing
