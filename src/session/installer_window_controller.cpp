#include "session/installer_window_controller.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/step_log.h"
#include "download/download_manager.h"
#include "platform/run_leftovers.h"
#include "report/network_reporter.h"
#include "report/report_queue.h"
#include "session/controller_link.h"

namespace zarvek::installer {
namespace {

// How long the end of a controller waits for its workers after cancelling.
constexpr std::chrono::seconds kWorkerGrace{5};
// The tip once the version service has answered, until the session moves on.
constexpr int32_t kPreparingTipTextId = 10;

I18NManager MakeI18n(const SessionOptions& options) {
  if (!options.bundle && !options.preferredLanguages) return I18NManager();
  std::optional<platform::Bundle> bundle = options.bundle;
  if (!bundle) bundle = platform::Bundle::mainBundle();
  return I18NManager(bundle, options.preferredLanguages.value_or(std::vector<std::string>{}));
}

void QuitEventLoop() {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

}  // namespace

std::unique_ptr<InstallerWindowController> InstallerWindowController::initWithConfig(
    const InstallerConfig& config, InstallerWindow& window, SessionOptions options) {
  std::unique_ptr<InstallerWindowController> controller(
      new InstallerWindowController(config, window, std::move(options)));
  controller->construct();
  controller->begin();
  return controller;
}

InstallerWindowController::InstallerWindowController(const InstallerConfig& config,
                                                     InstallerWindow& window,
                                                     SessionOptions options)
    : window_(window),
      options_(std::move(options)),
      link_(std::make_shared<Link>()),
      _config(config),
      _i18n(MakeI18n(options_)),
      reportQueue_(std::make_shared<ReportQueue>()) {
  if (!options_.requestTermination) options_.requestTermination = QuitEventLoop;
  if (!options_.launchWorker) options_.launchWorker = StartDetachedWorker;
  link_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  wakeNotifier_ = std::make_unique<QSocketNotifier>(link_->wakeFd, QSocketNotifier::Read);
  QObject::connect(wakeNotifier_.get(), &QSocketNotifier::activated, this,
                   [this] { runPostedTasks(); });
  link_->controller = this;
}

void InstallerWindowController::runPostedTasks() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t read = ::read(link_->wakeFd, &count, sizeof count);
  // One at a time: a task that runs a nested event loop (an alert, a
  // wait) leaves the later ones to that loop, in order.
  // Once the session ends for a signal, what the workers finish is no
  // longer acted on: their steps are dropped.
  while (Link::Task task = link_->take()) {
    if (!_ending) task(*this);
  }
}

void InstallerWindowController::construct() {
  signalWatch_ = std::make_unique<SignalCancelWatch>([this] { cancelForSignal(); });
  // The single-instance check is behind us: no other run of this user
  // writes to the temporary folder now.
  platform::RemoveEntriesOfUnfinishedRun();
  _usesRtlLayout = false;
  _installDirectory = options_.installDirectory;

  std::string warning;
  if (!_i18n.Initialize(warning)) {
    std::fprintf(stderr, "I18N init warning: %s\n", warning.c_str());
    LogStep("warning: " + warning);
  }
  _usesRtlLayout = _i18n.IsRtl();
  window_.setupViews(*this);
  setTip(localizedKey("connecting_tip"));
}

void InstallerWindowController::begin() {
  _waitingForVersion = true;
  if (!options_.whenWindowShown) {
    startVersionQuery();
    return;
  }
  // The query's TLS set-up does not compete with the window's first paint.
  options_.whenWindowShown([guard = QPointer<InstallerWindowController>(this)] {
    if (guard) guard->startVersionQuery();
  });
}

void InstallerWindowController::startVersionQuery() {
  if (!_waitingForVersion) return;
  std::string threadError;
  const bool started = StartDetachedWorker(
      [link = link_, config = _config] {
        DownloadInfo info;
        std::string error;
        const bool ok = runVersionQuery(link, config, info, error);
        link->post([ok, info, error](InstallerWindowController& c) {
          c.versionQueryAnswered(ok, info, error);
        });
      },
      threadError);
  if (started) return;
  // No thread: the query holds this thread, as it always did.
  DownloadManager query;
  DownloadInfo info;
  std::string error;
  const bool ok = query.FetchDownloadInfo(_config, info, error);
  versionQueryAnswered(ok, info, error);
}

void InstallerWindowController::versionQueryAnswered(bool ok, const DownloadInfo& info,
                                                     const std::string& error) {
  // A close or a signal cancelled the query: the session never begins.
  if (!_waitingForVersion) return;
  if (_askingToClose) {
    _answerDuringQuestion = [this, ok, info, error] { versionQueryAnswered(ok, info, error); };
    return;
  }
  _waitingForVersion = false;
  keepVersionResult(ok, info, error);
  setTip(localized(kPreparingTipTextId));
  reporter();
  checkInstalledAndBegin();
}

void InstallerWindowController::cancelVersionQuery() {
  std::shared_ptr<DownloadManager> query;
  {
    std::lock_guard lock(link_->mutex);
    link_->queryCancelled = true;
    query = link_->_query;
  }
  if (query) query->Cancel();
  _waitingForVersion = false;
  _answerDuringQuestion = nullptr;
}

NetworkReporter& InstallerWindowController::reporter() {
  if (!_reporter) {
    _reporter = std::make_unique<NetworkReporter>(_config, ReportLimits{}, reportQueue_);
    _reporter->ReportLog(NetLogType::InsOpen, "{}", false);
  }
  return *_reporter;
}

InstallerWindowController::~InstallerWindowController() {
  std::shared_ptr<DownloadManager> downloader;
  {
    std::lock_guard lock(link_->mutex);
    link_->controller = nullptr;
    downloader = std::move(link_->_downloader);
    link_->tasks.clear();
  }
  wakeNotifier_.reset();
  ::close(link_->wakeFd);
  if (downloader) downloader->Cancel();
  cancelVersionQuery();
  // A worker may still be ending its download or upload; the reporter and
  // the rest go only after it stopped touching them or the grace is over
  // (it no longer sees this controller either way).
  WaitForWorkers(kWorkerGrace);
  platform::ForgetRunEntries();
  // The session's last records (the outcome, the cancel) go out before the
  // process may end; each within its own time limits.
  reportQueue_->WaitUntilIdle();
}

std::optional<int> InstallerWindowController::runAlert(AlertKind kind,
                                                       const std::string& message,
                                                       const std::string& informative,
                                                       const std::vector<std::string>& buttons,
                                                       bool networkFailure) {
  AlertRequest alert;
  alert.networkFailure = networkFailure;
  alert.kind = kind;
  alert.messageText = message;
  alert.informativeText = informative;
  alert.buttons = buttons;
  // configureAlertLayout: right to left in the right-to-left layout only.
  alert.rightToLeft = _usesRtlLayout;
  LogStep("question: " + message + (informative.empty() ? "" : " (" + informative + ")"));
  const std::optional<int> answer = window_.runModalAlert(alert);
  const bool chosen = answer && *answer >= 0 && static_cast<std::size_t>(*answer) < buttons.size();
  LogStep("answer: " + (chosen ? buttons[static_cast<std::size_t>(*answer)] : std::string("none")));
  return answer;
}

void InstallerWindowController::setTip(const std::string& text) {
  window_.setProgressTipText(text);
}

bool InstallerWindowController::startWorker(std::function<void()> work) {
  std::string error;
  if (options_.launchWorker(std::move(work), error)) return true;
  failWithMessage(error);
  return false;
}

std::shared_ptr<DownloadManager> InstallerWindowController::currentDownloader() const {
  std::lock_guard lock(link_->mutex);
  return link_->_downloader;
}

void InstallerWindowController::dropDownloader() {
  std::shared_ptr<DownloadManager> dropped;
  std::lock_guard lock(link_->mutex);
  dropped = std::move(link_->_downloader);
}

void InstallerWindowController::updateDownloadProgress(const DownloadProgress& progress) {
  window_.setDownloadBytes(progress.receivedBytes, progress.totalBytes);
  updateProgressPercent(progress.fraction * 90.0);
  setTip(localized(1006));
}

void InstallerWindowController::updateProgressPercent(double percent) {
  double value = std::isnan(percent) ? 0.0 : percent;
  if (value < 0.0) value = 0.0;
  if (value > 100.0) value = 100.0;
  window_.setProgressValue(value);
  // printf rounds an exact half to the even neighbour (45.5 -> "46", 44.5 -> "44").
  char text[16];
  std::snprintf(text, sizeof text, "%.0f%%", value);
  window_.setProgressPercentText(text);
}

}  // namespace zarvek::installer
