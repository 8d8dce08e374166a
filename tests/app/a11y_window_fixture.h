#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/qt_installer_window.h"
#include "refusing_port.h"
#include "session/installer_window_controller.h"
#include "temp_dir.h"

namespace zarvek::testing {

// The installer window in one of the shipped languages, with a real
// controller built in the product's order: a bundle holding every shipped
// localisation (resources/*.lproj) and the skins and icon the build painted
// (when skinFolder names them; otherwise none), a version service that
// refuses at once (a port of its own), an empty install folder and a target identifier no
// process has, so the attempt starts
// without a question and, as its workers never start, stays running.
// Nothing is shown until the user of the fixture shows it. Main thread.
class LanguageWindow {
 public:
  // onTermination: called, besides the count, when the session asks to
  // end the application.
  explicit LanguageWindow(const std::string& language, const std::string& skinFolder = "",
                          std::function<void()> onTermination = {});
  ~LanguageWindow();

  installer::QtInstallerWindow& window() { return *window_; }
  installer::InstallerWindowController& controller() { return *controller_; }
  int terminationRequests() const { return terminationRequests_; }
  // The text of key in the language's own table (resources/<language>.lproj).
  std::string Text(const std::string& key) const;
  std::string DisplayName() const;

 private:
  void WriteBundle(const std::string& skinFolder) const;
  installer::InstallerConfig Config() const;

  std::string language_;
  TempDir dir_;
  RefusingPort refusing_;
  int terminationRequests_ = 0;
  std::function<void()> onTermination_;
  std::unique_ptr<installer::QtInstallerWindow> window_;
  std::unique_ptr<installer::InstallerWindowController> controller_;
};

}  // namespace zarvek::testing
