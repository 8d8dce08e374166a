#pragma once

#include <QObject>

#include <memory>

#include "app/command_line.h"

namespace zarvek::installer {

class InstallerWindowController;
class QtInstallerWindow;

// The application's delegate: the start-up sequence (single instance,
// configuration, the window and its controller) and the objects that live
// as long as the application. Main thread only; destroy it before the
// QApplication (its controller waits for running workers as it goes).
class AppDelegate : public QObject {
 public:
  explicit AppDelegate(CommandLineOptions options);
  ~AppDelegate() override;

  // Called once from the event loop when launching has finished. Ends with
  // a termination request and a stored exit code (2: another installer was
  // brought forward; 4: config.plist missing or invalid, after an alert), or
  // with the installer window shown and its controller kept.
  void applicationDidFinishLaunching();

  // Every termination request (start-up, the session) comes here: the event
  // loop ends once the current event has been handled.
  void requestTermination();

  InstallerWindowController* windowController() const { return windowController_.get(); }
  QtInstallerWindow* window() const { return window_.get(); }

 private:
  // Shows a start-up alert, stores exit code 4 and asks to terminate.
  void failStartup(const std::string& message, const std::string& informative);

  CommandLineOptions options_;
  bool terminationRequested_ = false;
  // Declared before the controller: the controller goes first and the window
  // it talks to outlives it.
  std::unique_ptr<QtInstallerWindow> window_;
  std::unique_ptr<InstallerWindowController> windowController_;

};

}  // namespace zarvek::installer
