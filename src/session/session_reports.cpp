// The session's reports and the closing of the window.
#include <utility>

#include "api/tovra_api_auth.h"
#include "core/step_log.h"
#include "download/download_manager.h"
#include "install/command_runner.h"
#include "report/network_reporter.h"
#include "session/installer_window_controller.h"
#include "session/main_queue.h"

namespace zarvek::installer {
namespace {

// Sends the session's log entries and install result through the reporter, and decides what a
// window close or a signal does to a running attempt. A finished install and a user cancel share
// one flag, so whichever comes first is the one result sent. windowWillClose and cancelForSignal
// both cancel the current download and report the cancel, while only the signal path also stops
// running commands and asks for termination. Texts placed in the hand-built JSON pass through
// Quoted, which escapes them and adds the quotes.
std::string Quoted(const std::string& text) {
  return "\"" + NetworkReporter::EscapeJson(text) + "\"";
}

constexpr int kInstallSucceeded = 1;
constexpr int kInstallFailedOrCancelled = 2;

}  // namespace

std::string InstallerWindowController::languageParams() const {
  // Escaped: the values come from the environment (LANG may hold a quote).
  return "{\"country\":" + Quoted(TovraApiAuth::SystemCountry()) +
         ",\"sysLanguage\":" + Quoted(TovraApiAuth::SystemLocale()) +
         ",\"appLanguage\":" + Quoted(_i18n.ApiLocale()) + "}";
}

void InstallerWindowController::reportSetLanguage() {
  reporter().ReportLog(NetLogType::SetLanguage, languageParams(), false);
}

bool InstallerWindowController::suppressCancelReport() const {
  return _installResultReported || GetInstallerExitCode() == InstallerExitCode::Completed;
}

void InstallerWindowController::reportInstallFinished(bool success,
                                                      const std::string& errorMessage) {
  if (_installResultReported) return;
  _installResultReported = true;
  std::string params = success ? "{\"state\":true}" : "{\"state\":false}";
  if (!success && !errorMessage.empty()) {
    params = "{\"state\":false,\"errorMsg\":" + Quoted(errorMessage) + "}";
  }
  reporter().ReportLog(NetLogType::EndIns, params, false);
  if (success) {
    reporter().ReportInstall(kInstallSucceeded, "", true);
  } else {
    reporter().ReportInstall(kInstallFailedOrCancelled, errorMessage, true);
  }
}

void InstallerWindowController::reportUserCancel() {
  if (_installResultReported) return;
  _installResultReported = true;
  reportQuit();
  reporter().ReportInstall(kInstallFailedOrCancelled, "Install cancel", true);
}

void InstallerWindowController::reportQuit() {
  if (_quitReported) return;
  _quitReported = true;
  reporter().ReportLog(NetLogType::InsQuit, "{}", false);
}

bool InstallerWindowController::windowShouldClose() {
  if (suppressCancelReport()) return true;
  if (_busy) {
    window_.miniaturize();
    return false;
  }
  _askingToClose = true;
  const std::optional<int> answer = runAlert(AlertKind::kCloseConfirmation, localized(1003), "",
                                             {localized(1001), localized(1002)});
  _askingToClose = false;
  // Staying: a version answer that came during the question carries on now.
  if (answer != 0 && _answerDuringQuestion) {
    PostToMain(this, std::exchange(_answerDuringQuestion, nullptr));
  }
  return answer == 0;
}

void InstallerWindowController::cancelForSignal() {
  LogStep("cancel asked by a signal");
  if (_ending) return;
  _ending = true;
  cancelVersionQuery();
  if (const std::shared_ptr<DownloadManager> downloader = currentDownloader()) {
    downloader->Cancel();
  }
  StopRunningCommands();
  if (!suppressCancelReport()) {
    if (GetInstallerExitCode() == InstallerExitCode::None) {
      SetInstallerExitCode(InstallerExitCode::UserCancelled);
    }
    reportUserCancel();
  }
  options_.requestTermination();
}

void InstallerWindowController::windowWillClose() {
  LogStep(_busy ? "window closed during an attempt" : "window closed");
  // A version query still under way is not waited for.
  cancelVersionQuery();
  if (_busy) {
    if (const std::shared_ptr<DownloadManager> downloader = currentDownloader()) {
      downloader->Cancel();
    }
  }
  if (suppressCancelReport()) return;
  if (GetInstallerExitCode() == InstallerExitCode::None) {
    SetInstallerExitCode(InstallerExitCode::UserCancelled);
  }
  reportUserCancel();
}

}  // namespace zarvek::installer
