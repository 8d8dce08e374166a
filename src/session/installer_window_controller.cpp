#include "session/installer_window_controller.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/step_log.h"
#include "download/download_manager.h"
#include "platform/run_leftovers.h"
#include "report/network_reporter.h"
#include "session/controller_link.h"

namespace zarvek::installer {
namespace {

// How long the end of a controller waits for its workers after cancelling.
constexpr std::chrono::seconds kWorkerGrace{5};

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
      _i18n(MakeI18n(options_)) {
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
  std::string versionError;
  fetchServerVersionBeforeReports(versionError);
  _reporter = std::make_unique<NetworkReporter>(_config);
  _usesRtlLayout = false;
  _installDirectory = options_.installDirectory;

  std::string warning;
  if (!_i18n.Initialize(warning)) {
    std::fprintf(stderr, "I18N init warning: %s\n", warning.c_str());
    LogStep("warning: " + warning);
  }
  _usesRtlLayout = _i18n.IsRtl();
  window_.setupViews(*this);
}

void InstallerWindowController::begin() {
  _reporter->ReportLog(NetLogType::InsOpen, "{}", false);
  checkInstalledAndBegin();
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
  // A worker may still be ending its download or upload; the reporter and
  // the rest go only after it stopped touching them or the grace is over
  // (it no longer sees this controller either way).
  WaitForWorkers(kWorkerGrace);
  platform::ForgetRunEntries();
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
