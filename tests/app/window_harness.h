#pragma once

#include <QColor>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/qt_installer_window.h"
#include "modal_answerer.h"
#include "refusing_port.h"
#include "session/installer_window_controller.h"
#include "temp_dir.h"

namespace zarvek::testing {

// Each skin file of the test bundle is one plain colour, so a test can tell
// from a pixel which image a view shows.
QColor SkinColor(const std::string& fileName);
// Within the error that JPEG leaves on a plain colour.
bool SameColor(const QColor& actual, const QColor& expected, int tolerance = 10);

struct WindowSetup {
  std::string language = "en";         // the preferred language ("ar": right to left)
  std::set<std::string> missingSkins;  // skin files left out of the bundle
  bool runWorkers = false;             // false: the attempt's workers never start
  std::string skinFolder;              // copy the skins from here instead (if it exists)
  std::vector<ModalAnswerer::Action> laterAnswers;  // after the first question

  static WindowSetup In(const std::string& language) {
    WindowSetup setup;
    setup.language = language;
    return setup;
  }
  WindowSetup& Without(const std::string& skin) {
    missingSkins.insert(skin);
    return *this;
  }
  WindowSetup& WithWorkers() {
    runWorkers = true;
    return *this;
  }
  // Answers the next alert after the already-installed question. Queued
  // before construction: with workers, the attempt's own alert may come
  // while construction still waits for the version answer.
  WindowSetup& ThenAnswer(ModalAnswerer::Action action) {
    laterAnswers.push_back(std::move(action));
    return *this;
  }
  WindowSetup& WithSkinsFrom(const std::string& folder) {
    skinFolder = folder;
    return *this;
  }
};

// The Qt installer window and a real controller, built in the product's
// order. The bundle holds the installer's English and Arabic tables and
// plain-colour skins; the API host refuses connections, so the version query
// fails at once. An existing Zarvek.app (whose identifier no process has)
// lies in the install folder, so construction asks the already-installed
// question, which is answered "install again": the attempt starts and, as
// its workers never run, stays busy. Nothing is shown until a test shows it.
class WindowHarness {
 public:
  explicit WindowHarness(const WindowSetup& setup = {});
  ~WindowHarness();

  installer::QtInstallerWindow& window() { return *window_; }
  installer::InstallerWindowController& controller() { return *controller_; }
  ModalAnswerer& answerer() { return answerer_; }
  int terminationRequests() const { return terminationRequests_; }
  std::string bundlePath() const { return dir_ / "Installer.app"; }
  // The tip and caption as the first alert (the already-installed question)
  // found them: the initial texts, before the session changed any.
  const QString& tipAtFirstAlert() const { return tipAtFirstAlert_; }
  const QString& captionAtFirstAlert() const { return captionAtFirstAlert_; }

 private:
  void WriteBundle(const WindowSetup& setup) const;
  void WriteExistingInstall() const;
  installer::InstallerConfig Config() const;

  TempDir dir_;
  // The API host: a loopback port of this harness that refuses connections.
  RefusingPort refusing_;
  ModalAnswerer answerer_;
  int terminationRequests_ = 0;
  QString tipAtFirstAlert_;
  QString captionAtFirstAlert_;
  std::unique_ptr<installer::QtInstallerWindow> window_;
  std::unique_ptr<installer::InstallerWindowController> controller_;
};

}  // namespace zarvek::testing
