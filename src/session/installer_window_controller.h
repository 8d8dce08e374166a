#pragma once

#include <QObject>

class QSocketNotifier;

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/download_info.h"
#include "core/exit_code.h"
#include "download/download_failure.h"
#include "core/install_defaults.h"
#include "core/installer_config.h"
#include "i18n/i18n_manager.h"
#include "platform/bundle.h"
#include "session/installer_window.h"
#include "session/signal_cancel.h"
#include "session/worker_threads.h"

namespace zarvek::installer {

class DownloadManager;
struct DownloadProgress;
class InstallerWindow;
class NetworkReporter;
class ReportQueue;

// What a host may change about a session; the defaults are the product's.
struct SessionOptions {
  // Where the application is installed.
  std::string installDirectory = kDefaultInstallDirectory;
  // The bundle whose string tables the session speaks from (nullopt: the
  // main bundle) and the preferred languages (nullopt: the user's).
  std::optional<platform::Bundle> bundle;
  std::optional<std::vector<std::string>> preferredLanguages;
  // Ends the application once the current event has been handled; the
  // default leaves the Qt event loop with a queued QCoreApplication::exit.
  std::function<void()> requestTermination;
  // Starts the three workers of an attempt (a seam for tests).
  WorkerLauncher launchWorker = StartDetachedWorker;
  // Open the application at the end (installed or chosen). When false the
  // session ends with 3 right after the installation instead.
  bool launchApplication = true;
  // Holds the start of the version query until the host's window is on
  // screen: called once during construction with the start, which it runs
  // later on the main thread (not at all once the controller is gone).
  // Empty: the query starts at once.
  std::function<void(std::function<void()> start)> whenWindowShown;
};

// The non-visual side of the installer window: one installation attempt
// after another (version result, running copy, download, install, finalise,
// launch), its reports and the closing of the window. Every member runs on
// the main thread, the one that made the controller; workers reach it only
// through posted tasks, which are dropped once it is gone. The window it
// talks to must outlive it.
class InstallerWindowController : public QObject {
 public:
  // Constructs the controller: copies the configuration, chooses the
  // language and layout, lets the window build its views (the tip says
  // "connecting") and starts the version query on a worker; returns without
  // waiting for it, so the host can show the window at once. When the query
  // has answered, the event loop carries on in the product's fixed order:
  // the result is kept, the reporter is made, "ins_open" goes out and the
  // session begins (which may show alerts over the window). Without a thread
  // for the query, it runs here and all of that happens before returning.
  static std::unique_ptr<InstallerWindowController> initWithConfig(const InstallerConfig& config,
                                                                   InstallerWindow& window,
                                                                   SessionOptions options = {});
  // Cancels a running download and waits a few seconds for the workers.
  ~InstallerWindowController() override;

  InstallerWindowController(const InstallerWindowController&) = delete;
  InstallerWindowController& operator=(const InstallerWindowController&) = delete;

  // Session flow.
  // The version query on the calling thread; its result is kept as the
  // query of construction's would be. True when it succeeded or a result
  // is kept already.
  bool fetchServerVersionBeforeReports(std::string& error);
  // The version query of construction has not answered yet (nor been
  // cancelled by a close or a signal).
  bool waitingForVersion() const { return _waitingForVersion; }
  void checkInstalledAndBegin();
  bool ensureTargetAppNotRunningOrUserConfirmed();
  void startInstall();
  void downloadWithInfo(const DownloadInfo& info, const InstallerConfig& config);
  void installPackageAtPath(const std::string& packagePath, const InstallerConfig& config);
  void finishWithAppPath(const std::string& appPath);
  void launchInstalledApp();
  void failWithMessage(const std::string& message);
  // The install folder cannot be written (problem says why): text 1005 with
  // the folder and the reason, before anything is downloaded.
  void failInstallFolder(const std::string& problem);
  void failWithNetworkError();
  void terminateWithExitCode(InstallerExitCode code);
  void updateProgressPercent(double percent);
  // A download's progress: the byte counts to the window, the fraction to
  // the bar's download part (0 to 90), the downloading tip.
  void updateDownloadProgress(const DownloadProgress& progress);
  // For hosts that answer alerts by policy: after a failure has been shown,
  // runs the whole attempt again as the network alert's retry does (the exit
  // code and the reported result are cleared first). Nothing while busy.
  void retryAfterFailure();

  // The installed application.
  std::string existingInstallPath() const;
  std::string targetAppBundleIdentifier() const;
  std::string alreadyInstalledMessage() const;

  // Reports and closing.
  void reportSetLanguage();
  bool suppressCancelReport() const;
  void reportInstallFinished(bool success, const std::string& errorMessage);
  void reportUserCancel();
  void reportQuit();
  // The person asks to close the window: true when it may close.
  bool windowShouldClose();
  // The window is closing, whatever the reason.
  void windowWillClose();
  // A signal asked the process to stop: the clean cancel of a confirmed
  // close, whatever the session is doing. Stops the download and every
  // running tool (the download and install steps then remove the partial
  // package and any staging copy; the old installation stays), stores exit
  // code 1 unless an outcome was stored, sends the cancel records and ends
  // the session. Later steps the workers post are dropped.
  void cancelForSignal();
  // True once the session is ending for a signal.
  bool ending() const { return _ending; }

  // For the window and the hosts.
  const I18NManager& i18n() const { return _i18n; }
  bool usesRtlLayout() const { return _usesRtlLayout; }
  const InstallerConfig& config() const { return _config; }
  bool busy() const { return _busy; }
  const std::string& installedAppPath() const { return _installedAppPath; }
  const std::string& installDirectory() const { return _installDirectory; }
  // The text of a localised id or key.
  std::string localized(int32_t id) const { return _i18n.Text(id); }
  std::string localizedKey(const std::string& key) const { return _i18n.TextKey(key); }
  // The version result of construction (for hosts that print it).
  const DownloadInfo& cachedDownloadInfo() const { return _cachedDownloadInfo; }

 private:
  // Workers' weak reference: valid while the controller lives; posting and
  // the downloader hand-over go through it under its mutex.
  struct Link;

  InstallerWindowController(const InstallerConfig& config, InstallerWindow& window,
                            SessionOptions options);
  void construct();
  // Starts the version query of construction, at once or once the host's
  // window is on screen.
  void begin();
  // Starts the version query on a worker (or runs it here when no thread can
  // be had); nothing when a close or a signal came first.
  void startVersionQuery();
  // Keeps a version query's result or error (main thread).
  void keepVersionResult(bool ok, DownloadInfo info, const std::string& error);
  // The query of construction answered: the rest of construction, then the
  // session.
  void versionQueryAnswered(bool ok, const DownloadInfo& info, const std::string& error);
  // Stops a version query that still runs; its answer, if any, is dropped.
  void cancelVersionQuery();
  // The reporter, made on first use from the configuration as it stands then
  // (normally right after the version query, so that every record carries
  // the server's version), with "ins_open" as its first record.
  NetworkReporter& reporter();

  std::optional<int> runAlert(AlertKind kind, const std::string& message,
                              const std::string& informative,
                              const std::vector<std::string>& buttons,
                              bool networkFailure = false);
  void failDownloadWithMessage(const std::string& message, DownloadFailure kind);
  // The line under a failure's text that tells the person what to do, in
  // their language; empty for kinds that have none.
  std::string failureAdvice(DownloadFailure kind) const;
  // The version result an attempt starts from: cached, then downloaded.
  void downloadWithVersionResult(const DownloadInfo& info);
  void failVersionQuery(const std::string& message);
  // Tells the window how the installed or opened application's launch went
  // and ends the session with 3.
  void endAfterLaunch(bool launched, const std::string& launchError);
  void setTip(const std::string& text);
  bool startWorker(std::function<void()> work);
  void dropDownloader();
  std::shared_ptr<DownloadManager> currentDownloader() const;
  std::string languageParams() const;
  // Runs what workers posted, oldest first (main thread).
  void runPostedTasks();

  // Download worker steps (download thread).
  static void runDownload(std::shared_ptr<Link> link, DownloadInfo info, InstallerConfig config);
  // A version query on a worker whose downloader the controller can cancel
  // through the link (any worker thread).
  static bool runVersionQuery(const std::shared_ptr<Link>& link, const InstallerConfig& config,
                              DownloadInfo& info, std::string& error);

  InstallerWindow& window_;
  SessionOptions options_;
  std::shared_ptr<Link> link_;
  std::unique_ptr<QSocketNotifier> wakeNotifier_;
  // SIGINT, SIGTERM and SIGHUP as cancelForSignal, from the first moment of
  // construction on (the session's questions and waits run the event loop).
  std::unique_ptr<SignalCancelWatch> signalWatch_;

  InstallerConfig _config;
  I18NManager _i18n;
  // Every record of the session goes through this queue, in order, so that
  // no record waits on the main thread; the controller's end waits for it.
  std::shared_ptr<ReportQueue> reportQueue_;
  std::unique_ptr<NetworkReporter> _reporter;
  bool _busy = false;
  bool _installSessionStarted = false;
  // An attempt has started: later ones may ask the version service again.
  bool _attemptStarted = false;
  bool _installResultReported = false;
  bool _quitReported = false;
  bool _ending = false;
  bool _hasCachedDownloadInfo = false;
  bool _waitingForVersion = false;
  // The close question is up: a version answer that comes meanwhile waits
  // for it (kept in _answerDuringQuestion) rather than starting the session
  // under it.
  bool _askingToClose = false;
  std::function<void()> _answerDuringQuestion;
  bool _usesRtlLayout = false;
  DownloadInfo _cachedDownloadInfo;
  std::string _versionFetchError;
  std::string _installedAppPath;
  // Whether the application at _installedAppPath was installed by this run
  // or chosen as the existing installation.
  SessionEnding::Kind _appEnding = SessionEnding::Kind::kInstalled;
  std::string _installDirectory;
};

}  // namespace zarvek::installer
