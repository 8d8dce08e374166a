#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "session/installer_window.h"
#include "session/installer_window_controller.h"

class QLabel;
class QProgressBar;

namespace zarvek::installer {

class Carousel;
class WindowButton;

// The installer window on Qt Widgets: 640 x 400, frameless, not resizable,
// without shadow, centred, moved by dragging anywhere but its buttons, with
// its own close and minimise buttons over the top-left corner. Its title is
// the bundle's name in the session's language, led by the percentage while
// an attempt runs ("45% — Zarvek Installer"); its icon is the bundle's.
// Keys: Escape and Ctrl+W as the close button, Ctrl+M minimises, Ctrl+Q
// asks whether to stop a running attempt and, on yes, cancels it as a
// signal does (InstallerWindowController::cancelForSignal). In a
// right-to-left language the window's layout direction is right to left
// (the bar fills from the right); the labels keep the design's own. Every
// control has an accessible name in the session's language; the bar's
// description is the tip. It is the session's InstallerWindow: the
// controller builds its views through setupViews and asks it for alerts and
// progress; closing goes through the controller's windowShouldClose /
// windowWillClose. Main thread only. It must outlive the controller it
// serves (it holds only a guarded pointer to it).
class QtInstallerWindow : public QWidget, public InstallerWindow {
 public:
  // skinBundle: the bundle whose skin folder holds the carousel images
  // (none: every slide shows the white page).
  explicit QtInstallerWindow(
      std::optional<platform::Bundle> skinBundle = platform::Bundle::mainBundle());
  ~QtInstallerWindow() override;

  // InstallerWindow.
  void setupViews(InstallerWindowController& controller) override;
  std::optional<int> runModalAlert(const AlertRequest& alert) override;
  void setProgressValue(double percent) override;
  void setProgressTipText(const std::string& text) override;
  void setProgressPercentText(const std::string& text) override;
  void miniaturize() override;
  void sessionEnded(const SessionEnding& ending) override;
  // Closes as the close button does: the controller may refuse.
  void closeWindow() override;
  bool contentIsRightToLeft() const override { return rightToLeft_; }

  // Runs then on the main thread once the window's content has been painted
  // for the first time, or kFirstPaintWaitMs after this call when no paint
  // came (a window that is never shown); each at most once. The window's
  // icon and the session's version query wait for it, so that neither
  // holds the first paint.
  void whenPainted(std::function<void()> then);

  // The views; null before setupViews.
  QWidget* installPage() const { return installPage_; }
  QLabel* carouselBackgroundView() const { return carouselBackgroundView_; }
  QLabel* carouselCaptionLabel() const { return carouselCaptionLabel_; }
  QWidget* bottomPanel() const { return bottomPanel_; }
  QProgressBar* progressBar() const { return progressBar_; }
  QLabel* progressTipLabel() const { return progressTipLabel_; }
  QLabel* progressPercentLabel() const { return progressPercentLabel_; }
  Carousel* carousel() const { return carousel_; }
  WindowButton* closeButton() const { return closeButton_; }
  WindowButton* minimizeButton() const { return minimizeButton_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  // Notes the install page's first paint.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void createWindowButtons();
  void centerOnScreen();
  // The view tree, the right-to-left frames of the bottom labels, the
  // initial texts.
  void setupUI();
  void applyRtlLayout();
  void applyStrings();
  // Localised accessible names and tool tips of the controls.
  void applyAccessibleNames();
  void updateWindowTitle();
  void applyIcon();
  // Runs what waits for the first paint.
  void runAfterPaint();
  // Ctrl+Q: during an attempt, asks "Stop installing Zarvek?" and cancels
  // on yes; otherwise as the close button.
  void askToStopInstalling();
  QLabel* makeCaptionLabelWithFrame(const QRect& frame, QWidget* parent);
  QLabel* makeProgressLabel(const QRect& frame, Qt::Alignment alignment, QWidget* parent);

  std::optional<platform::Bundle> skinBundle_;
  QPointer<InstallerWindowController> controller_;
  bool rightToLeft_ = false;
  std::string displayName_;
  // Where the pointer holds the window while it moves it itself.
  std::optional<QPoint> dragOffset_;
  bool painted_ = false;
  std::vector<std::function<void()>> afterPaint_;

  WindowButton* closeButton_ = nullptr;
  WindowButton* minimizeButton_ = nullptr;
  QWidget* installPage_ = nullptr;
  QLabel* carouselBackgroundView_ = nullptr;
  QLabel* carouselCaptionLabel_ = nullptr;
  QWidget* bottomPanel_ = nullptr;
  QProgressBar* progressBar_ = nullptr;
  QLabel* progressTipLabel_ = nullptr;
  QLabel* progressPercentLabel_ = nullptr;
  Carousel* carousel_ = nullptr;
};

}  // namespace zarvek::installer
