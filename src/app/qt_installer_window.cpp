#include "app/qt_installer_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QWindow>

#include <cmath>

#include "app/alert_box.h"
#include "app/carousel.h"
#include "app/flat_progress_bar.h"
#include "app/skin_images.h"
#include "app/window_buttons.h"
#include "app/window_layout.h"

namespace zarvek::installer {
namespace {

constexpr char kWindowTitle[] = "Zarvek Installer";
constexpr int kInitialTipTextId = 10;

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
  setFixedSize(kWindowWidth, kWindowHeight);
  SetBackground(this, PaletteColor(PaletteRole::kPage));
  createWindowButtons();
  centerOnScreen();
}

QtInstallerWindow::~QtInstallerWindow() = default;

void QtInstallerWindow::createWindowButtons() {
  closeButton_ = new WindowButton(WindowButton::Kind::kClose, this);
  closeButton_->setGeometry(ViewFrame(WindowView::kCloseButton, false));
  connect(closeButton_, &QAbstractButton::clicked, this, [this] { close(); });
  minimizeButton_ = new WindowButton(WindowButton::Kind::kMinimize, this);
  minimizeButton_->setGeometry(ViewFrame(WindowView::kMinimizeButton, false));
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
  setupUI();
  if (rightToLeft_) applyRtlLayout();
  applyStrings();
  carousel_->startCarousel();
}

void QtInstallerWindow::setupUI() {
  installPage_ = new QWidget(this);
  installPage_->setObjectName("installPage");
  installPage_->setGeometry(ViewFrame(WindowView::kInstallPage, false));
  SetBackground(installPage_, PaletteColor(PaletteRole::kPage));

  carouselBackgroundView_ = new QLabel(installPage_);
  carouselBackgroundView_->setObjectName("carouselBackgroundView");
  carouselBackgroundView_->setGeometry(ViewFrame(WindowView::kCarouselBackground, false));
  // Any image is stretched to the view, both axes independently.
  carouselBackgroundView_->setScaledContents(true);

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
      [this](const std::string& name) { return skinImageNamed(skinBundle_, name); },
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
  // Selectable like a plain text field; never editable.
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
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
  if (progressTipLabel_ != nullptr) progressTipLabel_->setText(QString::fromStdString(text));
}

void QtInstallerWindow::setProgressPercentText(const std::string& text) {
  if (progressPercentLabel_ != nullptr) {
    progressPercentLabel_->setText(QString::fromStdString(text));
  }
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
  // Presses that no control took land here: the background moves the window.
  if (event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  if (windowHandle() != nullptr) windowHandle()->startSystemMove();
  event->accept();
}

}  // namespace zarvek::installer
