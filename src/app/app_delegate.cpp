#include "app/app_delegate.h"

#include <QCoreApplication>

#include "app/alert_box.h"
#include "app/qt_installer_window.h"
#include "app/startup_config.h"
#include "core/exit_code.h"
#include "core/installer_config.h"
#include "platform/bundle.h"
#include "session/application_instance_helper.h"
#include "session/installer_window_controller.h"

namespace zarvek::installer {

AppDelegate::AppDelegate(CommandLineOptions options) : options_(std::move(options)) {}

AppDelegate::~AppDelegate() {
  // Nothing is painted any more: the window goes out of sight before the
  // controller waits for its last records.
  if (window_) window_->hide();
  // The controller cancels a running download, waits for its workers and
  // sends its last records; then the window it talked to may go.
  windowController_.reset();
  window_.reset();
}

void AppDelegate::requestTermination() {
  terminationRequested_ = true;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

void AppDelegate::failStartup(const std::string& message, const std::string& informative) {
  AlertRequest alert;
  alert.kind = AlertKind::kFailure;
  alert.messageText = message;
  alert.informativeText = informative;
  RunAlertBox(alert, nullptr);
  SetInstallerExitCode(InstallerExitCode::Failed);
  requestTermination();
}

void AppDelegate::applicationDidFinishLaunching() {
  if (ApplicationInstanceHelper::activateExistingInstallerIfNeeded()) {
    SetInstallerExitCode(InstallerExitCode::AlreadyRunning);
    requestTermination();
    return;
  }

  const std::optional<platform::Bundle> bundle = platform::Bundle::mainBundle();
  InstallerConfig config;
  std::string message;
  std::string informative;
  if (!LoadBundleConfig(bundle, config, message, informative)) {
    failStartup(message, informative);
    return;
  }

  window_ = std::make_unique<QtInstallerWindow>(bundle);
  SessionOptions session;
  session.installDirectory = options_.installDirectory;
  session.requestTermination = [this] { requestTermination(); };
  session.launchApplication = !options_.noLaunch;
  session.whenWindowShown = [window = window_.get()](std::function<void()> start) {
    window->whenPainted(std::move(start));
  };
  windowController_ = InstallerWindowController::initWithConfig(config, *window_, session);

  // The session may already have ended during construction (without a
  // thread for the version query, an alert answered with cancel or an
  // existing copy opened): the window never shows. Otherwise it shows now,
  // while the version query runs, and the session's questions come over it.
  if (terminationRequested_) return;
  window_->show();
  window_->raise();
  window_->activateWindow();
}

}  // namespace zarvek::installer
