// The flow of one installation attempt across the main thread and the
// start, download and install workers.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/step_log.h"
#include "download/download_manager.h"
#include "install/install_manager.h"
#include "platform/run_leftovers.h"
#include "platform/running_application.h"
#include "platform/temp_dir.h"
#include "report/network_reporter.h"
#include "session/application_instance_helper.h"
#include "session/controller_link.h"
#include "session/installer_window_controller.h"
#include "session/main_queue.h"
#include "session/package_file_name.h"

namespace zarvek::installer {
namespace {

namespace fs = std::filesystem;

// Shown when a failed version query left no error text of its own.
constexpr char kVersionRequestFailed[] = "Version API request failed.";
// How long finishWithAppPath leaves the full bar and the completion tip up before it launches;
// with launching turned off it waits 0 ms.
constexpr int kLaunchDelayMs = 1000;
constexpr double kRunningAppWaitSeconds = 3.0;

// Why the installation cannot write into folder, found the way it will be
// written (a staging folder made and removed); empty when it can.
std::string InstallFolderWriteProblem(const std::string& folder) {
  // mkdtemp replaces the six X's in place, so the string must be writable, and afterwards it holds
  // the real name that rmdir needs.
  std::string probe = (fs::path(folder) / ".zarvek-write-check-XXXXXX").string();
  if (::mkdtemp(probe.data()) == nullptr) return std::strerror(errno);
  ::rmdir(probe.c_str());
  return "";
}

// Logs the first link only, the same one runDownload takes the package's file name from.
void LogVersionResult(const DownloadInfo& info) {
  LogStep("version query: version " + (info.version.empty() ? "(none)" : info.version) +
          (info.urls.empty() ? ", no package link" : ", package " + info.urls.front()));
}

}  // namespace

bool InstallerWindowController::fetchServerVersionBeforeReports(std::string& error) {
  if (_hasCachedDownloadInfo) return true;
  DownloadManager downloader;
  DownloadInfo info;
  std::string fetchError;
  const bool ok = downloader.FetchDownloadInfo(_config, info, fetchError);
  keepVersionResult(ok, std::move(info), fetchError);
  if (!ok) error = fetchError;
  return ok;
}

void InstallerWindowController::keepVersionResult(bool ok, DownloadInfo info,
                                                  const std::string& error) {
  if (!ok) {
    LogStep("version query failed: " + error);
    _versionFetchError = error;
    return;
  }
  LogVersionResult(info);
  if (!info.version.empty()) _config.installVersion = info.version;
  _cachedDownloadInfo = std::move(info);
  _hasCachedDownloadInfo = true;
  _versionFetchError.clear();
}

bool InstallerWindowController::runVersionQuery(const std::shared_ptr<Link>& link,
                                                const InstallerConfig& config,
                                                DownloadInfo& info, std::string& error) {
  auto query = std::make_shared<DownloadManager>();
  {
    std::lock_guard lock(link->mutex);
    if (link->controller == nullptr || link->queryCancelled) return false;
    link->_query = query;
  }
  const bool ok = query->FetchDownloadInfo(config, info, error);
  std::lock_guard lock(link->mutex);
  if (link->_query == query) link->_query.reset();
  return ok;
}

void InstallerWindowController::checkInstalledAndBegin() {
  const std::string existing = existingInstallPath();
  if (existing.empty()) {
    startInstall();
    return;
  }
  // Answer 0 installs again and 1 opens the existing copy. Both 2 and an alert that ended without
  // a choice cancel the session.
  const std::optional<int> answer =
      runAlert(AlertKind::kAlreadyInstalled, alreadyInstalledMessage(), existing,
               {localized(1014), localized(12), localized(1002)});
  if (answer == 0) {
    startInstall();
  } else if (answer == 1) {
    // Must be set before the launch, which takes an empty path for a cancel. _appEnding makes
    // endAfterLaunch tell the window "opened" rather than "installed".
    _installedAppPath = existing;
    _appEnding = SessionEnding::Kind::kOpened;
    launchInstalledApp();
  } else {
    terminateWithExitCode(InstallerExitCode::UserCancelled);
  }
}

// Returns false only after it has already ended the session. True can also mean that a signal
// arrived during the question or the wait, so the caller has to test _ending itself.
bool InstallerWindowController::ensureTargetAppNotRunningOrUserConfirmed() {
  const std::string identifier = targetAppBundleIdentifier();
  while (!_ending && ApplicationInstanceHelper::isApplicationRunningWithBundleIdentifier(identifier)) {
    // Choice 1 ends the running copies and goes on, 2 cancels. Any other choice falls through to
    // the loop's condition, which looks for running copies again and asks again if there are some.
    const int64_t choice = ApplicationInstanceHelper::runSelectActionSheetForWindow(
        &window_, localized(1018), localized(1019), localized(1020), localized(1021),
        localized(1022));
    if (choice == 1) {
      // A signal during the wait ends the session: the copies are not forced.
      ApplicationInstanceHelper::terminateApplicationWithBundleIdentifier(
          identifier, kRunningAppWaitSeconds, [this] { return _ending; });
      return true;
    }
    if (choice == 2) {
      terminateWithExitCode(InstallerExitCode::UserCancelled);
      return false;
    }
  }
  return true;
}

void InstallerWindowController::startInstall() {
  if (_busy || _ending) return;
  // The running-copy question and wait run the event loop: a signal may end
  // the session meanwhile.
  if (!ensureTargetAppNotRunningOrUserConfirmed() || _ending) return;

  std::error_code ec;
  fs::create_directories(_installDirectory, ec);
  std::string folderProblem = ec ? ec.message() : InstallFolderWriteProblem(_installDirectory);
  if (!folderProblem.empty()) {
    failInstallFolder(folderProblem);
    return;
  }
  _busy = true;
  _installSessionStarted = true;
  LogStep("attempt started; install folder " + _installDirectory);
  reportSetLanguage();
  reporter().ReportLog(NetLogType::StartIns, "{}", false);
  updateProgressPercent(0);
  setTip(localized(1006));

  // The first attempt uses the version result of construction; a later one
  // asks the version service again when that result is what failed (an
  // error or an answer without a link).
  const bool askAgain =
      _attemptStarted && (!_hasCachedDownloadInfo || _cachedDownloadInfo.urls.empty());
  _attemptStarted = true;
  if (askAgain) {
    _hasCachedDownloadInfo = false;
    _cachedDownloadInfo = DownloadInfo{};
  }
  startWorker([link = link_, config = _config, info = _cachedDownloadInfo,
               hasInfo = _hasCachedDownloadInfo, fetchError = _versionFetchError, askAgain] {
    DownloadInfo result = info;
    std::string error = fetchError;
    bool ok = hasInfo;
    if (askAgain) {
      error.clear();
      ok = runVersionQuery(link, config, result, error);
      if (ok) {
        LogVersionResult(result);
      } else {
        LogStep("version query failed: " + error);
      }
    }
    if (ok) {
      link->post([result](InstallerWindowController& c) { c.downloadWithVersionResult(result); });
    } else {
      const std::string message = error.empty() ? kVersionRequestFailed : error;
      link->post([message](InstallerWindowController& c) { c.failVersionQuery(message); });
    }
  });
}

void InstallerWindowController::downloadWithVersionResult(const DownloadInfo& info) {
  // Updates _config before it is passed on, so the download and install workers copy the version
  // that is really being installed.
  if (!info.version.empty()) _config.installVersion = info.version;
  _cachedDownloadInfo = info;
  _hasCachedDownloadInfo = true;
  _versionFetchError.clear();
  downloadWithInfo(info, _config);
}

// A failed version query is a network failure: another attempt asks again.
void InstallerWindowController::failVersionQuery(const std::string& message) {
  // Kept for the next attempt, which asks the service again because no result is cached.
  _versionFetchError = message;
  failDownloadWithMessage(message, DownloadFailure::kNetwork);
}

void InstallerWindowController::downloadWithInfo(const DownloadInfo& info,
                                                 const InstallerConfig& config) {
  // runDownload calls urls.front(), which is undefined on an empty list, so an answer without a
  // link must stop here.
  if (info.urls.empty()) {
    failWithNetworkError();
    return;
  }
  startWorker([link = link_, info, config] { runDownload(link, info, config); });
}

// Static, so it has no controller to touch by accident. It publishes the downloader, downloads,
// withdraws the downloader, uploads a failure's trace and then posts exactly one outcome.
void InstallerWindowController::runDownload(std::shared_ptr<Link> link, DownloadInfo info,
                                            InstallerConfig config) {
  auto downloader = std::make_shared<DownloadManager>();
  {
    std::lock_guard lock(link->mutex);
    // Published under the mutex so that the main thread can cancel the download, as the
    // controller's destructor does.
    if (link->controller != nullptr) link->_downloader = downloader;
  }
  const fs::path folder = platform::InstallerTempFolder();
  std::string folderError;
  platform::EnsureInstallerTempFolder(folderError);  // the download reports what fails
  const std::string packagePath = (folder / PackageFileNameForUrl(info.urls.front())).string();
  // Noted before the download can create the file, so a run that stops halfway has it on record.
  // The controller's destructor forgets the entries.
  platform::NoteRunEntry(packagePath);

  // Runs during the download, so it copies the figures into a task instead of touching the window.
  // Tasks run in posting order, so the outcome posted below comes after this download's progress.
  auto progress = [link](const DownloadProgress& progress) {
    link->post([progress](InstallerWindowController& c) {
      c.updateDownloadProgress(progress);
    });
  };
  std::string error;
  std::string debugLogPath;
  DownloadFailure kind = DownloadFailure::kNone;
  const bool ok =
      downloader->DownloadPackage(info, packagePath, progress, error, debugLogPath, &kind);

  {
    // The reporter is used directly here, not through a task. Holding the mutex keeps it alive,
    // since the destructor needs the same mutex to clear controller before any member goes.
    std::lock_guard lock(link->mutex);
    if (link->controller != nullptr) {
      if (link->controller->_reporter) link->controller->_reporter->MarkDownloadEnded();
      link->_downloader.reset();
    }
  }
  if (ok) {
    LogStep("download checked: " + packagePath);
  } else {
    LogStep("download failed: " + (error.empty() ? std::string("no error text") : error) +
            (debugLogPath.empty() ? "" : "; trace " + debugLogPath));
  }
  // Done after the mutex is released, so a slow upload does not block the main thread, and with a
  // reporter of its own, as the controller's may be gone. The failure is posted only once the
  // upload has returned.
  if (!ok && !debugLogPath.empty()) {
    NetworkReporter uploader(config);
    uploader.UploadDebugReport(debugLogPath);
  }
  if (ok) {
    // A failure with text keeps its text and kind. One without any text falls back to the general
    // network alert.
    link->post([packagePath, config](InstallerWindowController& c) {
      c.installPackageAtPath(packagePath, config);
    });
  } else if (!error.empty()) {
    link->post([error, kind](InstallerWindowController& c) {
      c.failDownloadWithMessage(error, kind);
    });
  } else {
    link->post([](InstallerWindowController& c) { c.failWithNetworkError(); });
  }
}

void InstallerWindowController::installPackageAtPath(const std::string& packagePath,
                                                     const InstallerConfig& config) {
  LogStep("installing " + packagePath + " into " + _installDirectory);
  setTip(localized(1007));
  // The download fills the bar from 0 to 90, so half a package shows 45%. Installing stands at 95
  // and finishWithAppPath sets 100.
  updateProgressPercent(95);
  startWorker([link = link_, packagePath, config, installDirectory = _installDirectory] {
    InstallManager installer;
    std::string installedPath;
    std::string error;
    const bool ok =
        installer.InstallPackage(packagePath, config, installDirectory, installedPath, error);
    // The package did its work; a failed one stays for a look.
    std::error_code removeError;
    // A package path that is a directory is left alone. Both calls take an error code, so a failed
    // removal neither throws out of the worker nor turns a finished installation into a failure.
    if (ok && !fs::is_directory(packagePath, removeError)) fs::remove(packagePath, removeError);
    link->post([ok, installedPath, error](InstallerWindowController& c) {
      if (ok) {
        c.finishWithAppPath(installedPath);
      } else {
        c.failWithMessage(error);
      }
    });
  });
}

void InstallerWindowController::finishWithAppPath(const std::string& appPath) {
  _busy = false;
  _installedAppPath = appPath;
  _appEnding = SessionEnding::Kind::kInstalled;
  LogStep("installed " + appPath);
  // Told as not launched for now; endAfterLaunch tells the window again with the launch's outcome,
  // and the last ending told is the one that counts.
  window_.sessionEnded({SessionEnding::Kind::kInstalled, false, "", ""});
  reportInstallFinished(true, "");
  SetInstallerExitCode(InstallerExitCode::Completed);
  updateProgressPercent(100);
  setTip(localizedKey("install_complete"));
  // Even with a delay of 0 the launch comes from the event loop, after this method has returned.
  // With this as context, it is dropped if the controller is destroyed first.
  PostToMainAfter(this, options_.launchApplication ? kLaunchDelayMs : 0,
                  [this] { launchInstalledApp(); });
}

void InstallerWindowController::launchInstalledApp() {
  if (_installedAppPath.empty()) {
    terminateWithExitCode(InstallerExitCode::UserCancelled);
    return;
  }
  if (!options_.launchApplication) {
    endAfterLaunch(false, "");
    return;
  }
  // A copy that is already running is brought forward, and no second one is started.
  if (ApplicationInstanceHelper::activateApplicationWithBundleIdentifier(
          targetAppBundleIdentifier())) {
    endAfterLaunch(true, "");
    return;
  }
  // The outcome of the launch does not change the exit code; the window
  // hears it.
  platform::OpenApplicationAtPath(_installedAppPath, [link = link_](bool ok, std::string error) {
    // Goes through the link, so an answer that arrives after the controller is gone is dropped.
    link->post([ok, error](InstallerWindowController& c) { c.endAfterLaunch(ok, error); });
  });
}

void InstallerWindowController::endAfterLaunch(bool launched, const std::string& launchError) {
  if (launched) {
    LogStep("launched " + _installedAppPath);
  } else {
    LogStep(options_.launchApplication ? "launch failed: " + launchError : "not launched (--no-launch)");
  }
  // The window must hear the ending before termination is requested. A failed launch still ends
  // with Completed, because the application itself is installed.
  window_.sessionEnded({_appEnding, launched, launched ? "" : launchError, ""});
  terminateWithExitCode(InstallerExitCode::Completed);
}

// Before any download: the folder the application goes into cannot take it.
void InstallerWindowController::failInstallFolder(const std::string& problem) {
  const std::string where = _installDirectory + ": " + problem;
  LogStep("install folder not writable: " + where);
  // As any failure: an attempt that started earlier (a retry) reports it.
  if (_installSessionStarted) reportInstallFinished(false, localized(1005));
  SetInstallerExitCode(InstallerExitCode::Failed);
  window_.sessionEnded({SessionEnding::Kind::kFailed, false, "", localized(1005) + " (" + where + ")"});
  setTip(localizedKey("failed_tip"));
  runAlert(AlertKind::kFailure, localized(1005), where, {localized(1013)});
}

void InstallerWindowController::failWithMessage(const std::string& message) {
  failDownloadWithMessage(message, DownloadFailure::kNone);
}

// The failure's own text stays the alert's message (the reports carry it
// too); below it a line in the person's language says what to do. A failure
// another attempt may mend (network, damaged bytes) offers Install Again,
// which runs the whole attempt again, and is marked as a network failure for
// hosts that retry by policy. Other failures have one button.
void InstallerWindowController::failDownloadWithMessage(const std::string& message,
                                                        DownloadFailure kind) {
  // Cleared before the alert, because retryAfterFailure does nothing while busy. The exit code and
  // the ending are also stored first, so they stand while the alert is still open.
  _busy = false;
  dropDownloader();
  LogStep("failed: " + message);
  if (_installSessionStarted) reportInstallFinished(false, message);
  SetInstallerExitCode(InstallerExitCode::Failed);
  window_.sessionEnded({SessionEnding::Kind::kFailed, false, "", message});
  setTip(localizedKey("failed_tip"));
  const bool retryable = IsRetryable(kind);
  const std::vector<std::string> buttons =
      retryable ? std::vector<std::string>{localized(1014), localized(1013)}
                : std::vector<std::string>{localized(1013)};
  const std::optional<int> answer =
      runAlert(AlertKind::kFailure, message, failureAdvice(kind), buttons, retryable);
  // The index alone is not enough: 0 is Install Again when there are two buttons, but OK when
  // there is only one.
  if (retryable && answer == 0) retryAfterFailure();
}

std::string InstallerWindowController::failureAdvice(DownloadFailure kind) const {
  switch (kind) {
    case DownloadFailure::kNetwork:
      return localizedKey("failure_network_advice");
    case DownloadFailure::kChecksum:
      return localizedKey("failure_checksum_advice");
    case DownloadFailure::kDiskSpace:
    case DownloadFailure::kLocal: {
      // The text may hold one "%@" for the temporary folder, where the package is stored. A
      // translation without it is shown unchanged.
      std::string text = localizedKey("failure_folder_advice");
      const std::size_t at = text.find("%@");
      if (at != std::string::npos) text.replace(at, 2, platform::InstallerTempFolder());
      return text;
    }
    default:
      return "";
  }
}

void InstallerWindowController::retryAfterFailure() {
  if (_busy) return;
  // The stored exit code and the reported flag belong to the failed attempt; both are cleared so
  // that the new one can record its own outcome.
  ClearInstallerExitCode();
  _installResultReported = false;
  startInstall();
}

void InstallerWindowController::failWithNetworkError() {
  LogStep("failed: the version answer holds no package link");
  reportInstallFinished(false, "download failed");
  SetInstallerExitCode(InstallerExitCode::Failed);
  window_.sessionEnded({SessionEnding::Kind::kFailed, false, "", localized(1012)});
  setTip(localizedKey("failed_tip"));
  const std::optional<int> answer = runAlert(AlertKind::kNetworkFailure, localized(1012), "",
                                             {localized(1014), localized(1013)}, true);
  // Stays set while the alert is open, so a retryAfterFailure from the host does nothing
  // meanwhile. It must be cleared before startInstall, which returns at once when busy.
  _busy = false;
  if (answer == 0) {
    ClearInstallerExitCode();
    _installResultReported = false;
    startInstall();
  }
}

// Only a cancel tells the window and sends a report here; callers with another code have told the
// window themselves. The request comes last, and the default one merely queues the exit, so
// control returns to the caller.
void InstallerWindowController::terminateWithExitCode(InstallerExitCode code) {
  SetInstallerExitCode(code);
  LogStep("session ends with exit code " + std::to_string(static_cast<int>(code)));
  if (code == InstallerExitCode::UserCancelled) {
    window_.sessionEnded({SessionEnding::Kind::kCancelled, false, "", ""});
    reportUserCancel();
  }
  options_.requestTermination();
}

}  // namespace zarvek::installer
