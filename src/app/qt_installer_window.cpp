#include "app/qt_installer_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cmath>
#include <utility>

#include "app/alert_box.h"
#include "app/carousel.h"
#include "app/flat_progress_bar.h"
#include "app/skin_images.h"
#include "app/window_accessibility.h"
#include "app/window_buttons.h"
#include "app/window_layout.h"
#include "app/window_shortcuts.h"

namespace zarvek::installer {
namespace {

// The title until the language is known, and when its table has no name.
constexpr char kWindowTitle[] = "Zarvek Installer";
constexpr int kInitialTipTextId = 10;
// The installer's icon, painted with the skins.
constexpr char kIconImage[] = "icon.png";
// How long what waits for the first paint waits for a window never shown.
constexpr int kFirstPaintWaitMs = 250;
// Between the percentage and the name in the title while an attempt runs.
constexpr char kTitleSeparator[] = " \u2014 ";

// Texts the window adds to the session's: accessible names (also the tool
// tips) and the question of Ctrl+Q.
constexpr char kCloseButtonKey[] = "close_button";
constexpr char kMinimizeButtonKey[] = "minimize_button";
constexpr char kProgressBarKey[] = "progress_bar";
constexpr char kStopMessageKey[] = "stop_install_message";
constexpr char kStopInformativeKey[] = "stop_install_informative";
constexpr char kStopConfirmKey[] = "stop_install_confirm";
constexpr char kStopContinueKey[] = "stop_install_continue";

void SetBackground(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, color);
  widget->setPalette(palette);
  widget->setAutoFillBackground(true);
}

void SetTextStyle(QLabel* label, int pixelSize, QFont::Weight weight, const QColor& color) {
  QFont font = label->font();
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

}  // namespace

QtInstallerWindow::QtInstallerWindow(std::optional<platform::Bundle> skinBundle)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint),
      skinBundle_(std::move(skinBundle)) {
  setWindowTitle(kWindowTitle);
  whenPainted([this] { applyIcon(); });
  ExposeAsAccessibleWindow(*this);
  setFixedSize(kWindowWidth, kWindowHeight);
  SetBackground(this, PaletteColor(PaletteRole::kPage));
  createWindowButtons();
  InstallWindowShortcuts(*this, {[this] { close(); }, [this] { miniaturize(); },
                                 [this] { askToStopInstalling(); }});
  // The window itself holds the focus until Tab moves it to a button: no
  // ring shows before the keyboard is used, and Space or Return press
  // nothing unseen. A click on the background takes it back.
  setFocusPolicy(Qt::ClickFocus);
  setFocus(Qt::OtherFocusReason);
  centerOnScreen();
}

QtInstallerWindow::~QtInstallerWindow() = default;

void QtInstallerWindow::applyIcon() {
  const QImage icon = skinImageNamed(skinBundle_, kIconImage);
  if (!icon.isNull()) setWindowIcon(QIcon(QPixmap::fromImage(icon)));
}

void QtInstallerWindow::whenPainted(std::function<void()> then) {
  if (painted_) {
    QTimer::singleShot(0, this, std::move(then));
    return;
  }
  afterPaint_.push_back(std::move(then));
  QTimer::singleShot(kFirstPaintWaitMs, this, [this] { runAfterPaint(); });
}

bool QtInstallerWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == installPage_ && event->type() == QEvent::Paint && !painted_) {
    painted_ = true;
    // Queued: it runs once this paint has been handed to the display.
    QTimer::singleShot(0, this, [this] { runAfterPaint(); });
  }
  return QWidget::eventFilter(watched, event);
}

void QtInstallerWindow::runAfterPaint() {
  std::vector<std::function<void()>> due = std::exchange(afterPaint_, {});
  for (std::function<void()>& then : due) then();
}

void QtInstallerWindow::createWindowButtons() {
  // Each button is its hit area, with the design's circle inside it.
  const auto place = [](WindowButton* button, WindowView hitArea, WindowView circle) {
    const QRect area = ViewFrame(hitArea, false);
    button->setGeometry(area);
    button->setCircleFrame(ViewFrame(circle, false).translated(-area.topLeft()));
  };
  closeButton_ = new WindowButton(WindowButton::Kind::kClose, this);
  place(closeButton_, WindowView::kCloseHitArea, WindowView::kCloseButton);
  connect(closeButton_, &QAbstractButton::clicked, this, [this] { close(); });
  minimizeButton_ = new WindowButton(WindowButton::Kind::kMinimize, this);
  place(minimizeButton_, WindowView::kMinimizeHitArea, WindowView::kMinimizeButton);
  connect(minimizeButton_, &QAbstractButton::clicked, this, [this] { miniaturize(); });
}

void QtInstallerWindow::centerOnScreen() {
  const QScreen* target = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
  if (target == nullptr) return;
  const QRect available = target->availableGeometry();
  move(available.center() - QPoint(kWindowWidth / 2, kWindowHeight / 2));
}

void QtInstallerWindow::setupViews(InstallerWindowController& controller) {
  controller_ = &controller;
  rightToLeft_ = controller.usesRtlLayout();
  // The views that follow the direction (the progress bar) take it from
  // the window; the labels set their own.
  setLayoutDirection(rightToLeft_ ? Qt::RightToLeft : Qt::LeftToRight);
  displayName_ = controller.i18n().BundleDisplayName();
  if (displayName_.empty()) displayName_ = kWindowTitle;
  setupUI();
  if (rightToLeft_) applyRtlLayout();
  applyAccessibleNames();
  applyStrings();
  updateWindowTitle();
  carousel_->startCarousel();
}

void QtInstallerWindow::applyAccessibleNames() {
  const auto text = [this](const char* key) {
    return QString::fromStdString(controller_->localizedKey(key));
  };
  for (WindowButton* button : {closeButton_, minimizeButton_}) {
    const QString name =
        text(button->kind() == WindowButton::Kind::kClose ? kCloseButtonKey : kMinimizeButtonKey);
    button->setAccessibleName(name);
    button->setToolTip(name);
  }
  progressBar_->setAccessibleName(text(kProgressBarKey));
}

void QtInstallerWindow::updateWindowTitle() {
  // The percentage only while an attempt runs: a minimised window shows its
  // progress in the task bar.
  const QString name = QString::fromStdString(displayName_);
  const QString percent = progressPercentLabel_ != nullptr ? progressPercentLabel_->text() : "";
  const bool running = controller_ && controller_->busy() && !percent.isEmpty();
  setWindowTitle(running ? percent + QString::fromUtf8(kTitleSeparator) + name : name);
}

void QtInstallerWindow::sessionEnded(const SessionEnding&) { updateWindowTitle(); }

void QtInstallerWindow::askToStopInstalling() {
  if (!controller_) return;
  // Between attempts there is nothing to stop: the key quits as the close
  // button does (asking when nothing has been reported yet).
  if (!controller_->busy()) {
    close();
    return;
  }
  AlertRequest question;
  question.kind = AlertKind::kCloseConfirmation;
  question.messageText = controller_->localizedKey(kStopMessageKey);
  question.informativeText = controller_->localizedKey(kStopInformativeKey);
  question.buttons = {controller_->localizedKey(kStopConfirmKey),
                      controller_->localizedKey(kStopContinueKey)};
  question.rightToLeft = rightToLeft_;
  const std::optional<int> answer = runModalAlert(question);
  // The attempt may have ended while the question was up; then there is
  // nothing left to stop and the window stays as the session left it.
  if (answer == 0 && controller_ && controller_->busy()) controller_->cancelForSignal();
}

void QtInstallerWindow::setupUI() {
  installPage_ = new QWidget(this);
  installPage_->setObjectName("installPage");
  installPage_->installEventFilter(this);
  installPage_->setGeometry(ViewFrame(WindowView::kInstallPage, false));
  SetBackground(installPage_, PaletteColor(PaletteRole::kPage));

  carouselBackgroundView_ = new QLabel(installPage_);
  carouselBackgroundView_->setObjectName("carouselBackgroundView");
  carouselBackgroundView_->setGeometry(ViewFrame(WindowView::kCarouselBackground, false));
  // Any image is stretched to the view, both axes independently.
  carouselBackgroundView_->setScaledContents(true);
  carouselBackgroundView_->setTextInteractionFlags(Qt::NoTextInteraction);

  carouselCaptionLabel_ =
      makeCaptionLabelWithFrame(CaptionFrame(kCarouselSlides[0].captionLeftToRight), installPage_);

  bottomPanel_ = new QWidget(installPage_);
  bottomPanel_->setObjectName("bottomPanel");
  bottomPanel_->setGeometry(ViewFrame(WindowView::kBottomPanel, false));

  progressBar_ = new FlatProgressBar(bottomPanel_);
  progressBar_->setObjectName("progressBar");
  progressBar_->setGeometry(ViewFrame(WindowView::kProgressBar, false));

  progressTipLabel_ = makeProgressLabel(ViewFrame(WindowView::kProgressTip, false),
                                        Qt::AlignLeft | Qt::AlignVCenter, bottomPanel_);
  progressTipLabel_->setObjectName("progressTipLabel");
  progressPercentLabel_ =
      makeProgressLabel(ViewFrame(WindowView::kProgressPercent, false),
                        Qt::AlignRight | Qt::AlignVCenter, bottomPanel_);
  progressPercentLabel_->setObjectName("progressPercentLabel");

  carousel_ = new Carousel(
      carouselBackgroundView_, carouselCaptionLabel_, Carousel::SlidesForLayout(rightToLeft_),
      rightToLeft_,
      [this](const std::string& name, qreal ratio) {
        return skinImageNamed(skinBundle_, name, ratio);
      },
      carouselBackgroundView_->devicePixelRatioF(),
      [this](std::int32_t id) { return controller_ ? controller_->localized(id) : std::string(); },
      this);

  // The window's own buttons lie above the page.
  closeButton_->raise();
  minimizeButton_->raise();
  installPage_->show();
}

QLabel* QtInstallerWindow::makeCaptionLabelWithFrame(const QRect& frame, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName("carouselCaptionLabel");
  label->setGeometry(frame);
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  SetTextStyle(label, kCaptionPixelSize, QFont::Bold, PaletteColor(PaletteRole::kCaption));
  return label;
}

QLabel* QtInstallerWindow::makeProgressLabel(const QRect& frame, Qt::Alignment alignment,
                                             QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setGeometry(frame);
  label->setTextFormat(Qt::PlainText);
  // Not selectable: a press on it moves the window.
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  label->setAlignment(alignment);
  SetTextStyle(label, kProgressLabelPixelSize, QFont::Normal,
               PaletteColor(PaletteRole::kProgressLabel));
  return label;
}

void QtInstallerWindow::applyRtlLayout() {
  progressPercentLabel_->setGeometry(ViewFrame(WindowView::kProgressPercent, true));
  progressPercentLabel_->setLayoutDirection(Qt::LeftToRight);
  progressPercentLabel_->setAlignment(Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter);
  progressTipLabel_->setGeometry(ViewFrame(WindowView::kProgressTip, true));
  progressTipLabel_->setLayoutDirection(Qt::LeftToRight);
  progressTipLabel_->setAlignment(Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignVCenter);
}

void QtInstallerWindow::applyStrings() {
  if (controller_) setProgressTipText(controller_->localized(kInitialTipTextId));
  carousel_->updateCarouselSlide();
}

std::optional<int> QtInstallerWindow::runModalAlert(const AlertRequest& alert) {
  return RunAlertBox(alert, isVisible() ? this : nullptr);
}

void QtInstallerWindow::setProgressValue(double percent) {
  if (progressBar_ != nullptr) progressBar_->setValue(static_cast<int>(std::lround(percent)));
}

void QtInstallerWindow::setProgressTipText(const std::string& text) {
  if (progressTipLabel_ == nullptr) return;
  progressTipLabel_->setText(QString::fromStdString(text));
  // What the bar stands for, for a screen reader that reaches it.
  progressBar_->setAccessibleDescription(progressTipLabel_->text());
}

void QtInstallerWindow::setProgressPercentText(const std::string& text) {
  if (progressPercentLabel_ != nullptr) {
    progressPercentLabel_->setText(QString::fromStdString(text));
  }
  updateWindowTitle();
}

void QtInstallerWindow::miniaturize() { showMinimized(); }

void QtInstallerWindow::closeWindow() { QWidget::close(); }

void QtInstallerWindow::closeEvent(QCloseEvent* event) {
  if (controller_) {
    if (!controller_->windowShouldClose()) {
      event->ignore();
      return;
    }
    controller_->windowWillClose();
  }
  event->accept();
}

void QtInstallerWindow::mousePressEvent(QMouseEvent* event) {
  // Presses that no control took land here (the labels, the bar and the
  // images take none): anything but the buttons moves the window.
  if (event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  event->accept();
  dragOffset_.reset();
  if (windowHandle() != nullptr && windowHandle()->startSystemMove()) return;
  // No window manager to do it: the window follows the pointer itself.
  dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void QtInstallerWindow::mouseMoveEvent(QMouseEvent* event) {
  if (!dragOffset_ || !(event->buttons() & Qt::LeftButton)) {
    QWidget::mouseMoveEvent(event);
    return;
  }
  move(event->globalPosition().toPoint() - *dragOffset_);
  event->accept();
}

void QtInstallerWindow::mouseReleaseEvent(QMouseEvent* event) {
  dragOffset_.reset();
  QWidget::mouseReleaseEvent(event);
}

}  // namespace zarvek::installer
