// The window without a mouse: its keys, the focus on its buttons and what
// a press anywhere else does (offscreen).
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QTest>

#include <functional>

#include <gtest/gtest.h>

#include "a11y_window_fixture.h"
#include "app/window_buttons.h"
#include "core/exit_code.h"
#include "modal_answerer.h"

namespace zarvek::testing {
namespace {

using installer::GetInstallerExitCode;
using installer::InstallerExitCode;
using installer::QtInstallerWindow;

// Shows the window and makes it the active one, as the keys need.
void ShowActive(QtInstallerWindow& window) {
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
}

struct KeyRow {
  const char* name;
  Qt::Key key;
  Qt::KeyboardModifiers modifiers;
};

// While an attempt runs, the close button puts the window away; so do its
// keys, and the minimise key. Nothing is asked, cancelled or ended.
TEST(KeyboardWindowTest, CloseAndMinimiseKeysPutARunningInstallerAway) {
  const KeyRow rows[] = {
      {"Escape", Qt::Key_Escape, Qt::NoModifier},
      {"Ctrl+W", Qt::Key_W, Qt::ControlModifier},
      {"Ctrl+M", Qt::Key_M, Qt::ControlModifier},
  };
  for (const KeyRow& row : rows) {
    SCOPED_TRACE(row.name);
    LanguageWindow fixture("en");
    ASSERT_TRUE(fixture.controller().busy());
    ModalAnswerer answerer;
    ShowActive(fixture.window());
    QTest::keyClick(&fixture.window(), row.key, row.modifiers);
    EXPECT_TRUE(fixture.window().isMinimized());
    EXPECT_TRUE(fixture.window().isVisible());
    EXPECT_TRUE(answerer.seen.empty());
    EXPECT_TRUE(fixture.controller().busy());
    EXPECT_EQ(GetInstallerExitCode(), InstallerExitCode::None);
    EXPECT_EQ(fixture.terminationRequests(), 0);
  }
}

struct StopRow {
  const char* language;
  int answer;  // 0: stop installing, 1: continue
};

// Ctrl+Q during an attempt asks, in the window's language and direction;
// "stop" cancels as a signal does (exit code 1, the session ends), the
// other answer and Escape change nothing.
TEST(KeyboardWindowTest, CtrlQAsksAndStopsOnlyOnYes) {
  const StopRow rows[] = {{"en", 0}, {"en", 1}, {"he", 0}, {"ar", 1}, {"de", -1}};
  for (const StopRow& row : rows) {
    SCOPED_TRACE(std::string(row.language) + " answer " + std::to_string(row.answer));
    LanguageWindow fixture(row.language);
    ModalAnswerer answerer;
    if (row.answer < 0) {
      answerer.Queue([](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); });
    } else {
      answerer.QueueClick(row.answer);
    }
    ShowActive(fixture.window());
    QTest::keyClick(&fixture.window(), Qt::Key_Q, Qt::ControlModifier);
    ASSERT_EQ(answerer.seen.size(), 1u);

    const ModalAnswerer::Seen& question = answerer.seen.front();
    EXPECT_EQ(question.text.toStdString(), fixture.Text("stop_install_message"));
    EXPECT_EQ(question.informative.toStdString(), fixture.Text("stop_install_informative"));
    EXPECT_EQ(question.buttons, QStringList({QString::fromStdString(fixture.Text("stop_install_confirm")),
                                             QString::fromStdString(fixture.Text("stop_install_continue"))}));
    EXPECT_EQ(question.escapeButton.toStdString(), fixture.Text("stop_install_continue"));
    const bool rtl = std::string(row.language) == "ar" || std::string(row.language) == "he";
    EXPECT_EQ(question.direction, rtl ? Qt::RightToLeft : Qt::LeftToRight);
    EXPECT_EQ(question.parent, &fixture.window());

    if (row.answer == 0) {
      EXPECT_EQ(GetInstallerExitCode(), InstallerExitCode::UserCancelled);
      EXPECT_TRUE(fixture.controller().ending());
      EXPECT_EQ(fixture.terminationRequests(), 1);
    } else {
      EXPECT_EQ(GetInstallerExitCode(), InstallerExitCode::None);
      EXPECT_FALSE(fixture.controller().ending());
      EXPECT_TRUE(fixture.controller().busy());
      EXPECT_EQ(fixture.terminationRequests(), 0);
      EXPECT_FALSE(fixture.window().isMinimized());
    }
  }
}

// Between attempts Ctrl+Q is the close button: after a failure the window
// closes at once, with no question and the failure's exit code kept.
TEST(KeyboardWindowTest, CtrlQAfterTheAttemptEndedClosesAsTheCloseButton) {
  LanguageWindow fixture("en");
  ModalAnswerer answerer;
  answerer.QueueClick(0);  // the failure's only button
  fixture.controller().failWithMessage("Package MD5 mismatch.");
  ASSERT_FALSE(fixture.controller().busy());
  ASSERT_EQ(answerer.seen.size(), 1u);
  ShowActive(fixture.window());
  QTest::keyClick(&fixture.window(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_FALSE(fixture.window().isVisible());
  EXPECT_EQ(answerer.seen.size(), 1u);
  EXPECT_EQ(GetInstallerExitCode(), InstallerExitCode::Failed);
}

// Tab reaches the close button, then the minimise button; a click gives no
// focus. The focused button shows a ring outside its circle, and Return
// and Space press it.
TEST(KeyboardWindowTest, TabFocusesTheRoundButtonsWithAVisibleRing) {
  LanguageWindow fixture("en");
  QtInstallerWindow& window = fixture.window();
  ShowActive(window);
  installer::WindowButton* close = window.closeButton();
  installer::WindowButton* minimize = window.minimizeButton();
  // Nothing shows a ring before the keyboard is used.
  EXPECT_EQ(QApplication::focusWidget(), &window);

  QTest::mouseClick(minimize, Qt::LeftButton, {}, minimize->circleFrame().center());
  EXPECT_FALSE(minimize->hasFocus());
  window.showNormal();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  // A point on the ring: just outside the circle, to its left.
  const QRect circle = close->circleFrame();
  const QPoint onRing(circle.left() - 3, circle.center().y());
  const QColor before = close->grab().toImage().pixelColor(onRing);

  QTest::keyClick(&window, Qt::Key_Tab);
  ASSERT_TRUE(close->hasFocus());
  const QColor ring = close->grab().toImage().pixelColor(onRing);
  EXPECT_LT(ring.lightness(), 110) << ring.name().toStdString();
  EXPECT_GT(std::abs(ring.lightness() - before.lightness()), 60)
      << before.name().toStdString() << " -> " << ring.name().toStdString();

  QTest::keyClick(&window, Qt::Key_Tab);
  EXPECT_TRUE(minimize->hasFocus());

  // Return on the focused minimise button puts the window away.
  QTest::keyClick(minimize, Qt::Key_Return);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.isMinimized(); }, 5000));
}

// Each round button answers to at least 24 x 24 points around its circle;
// the two areas do not overlap, and a press at an area's edge presses it.
TEST(KeyboardWindowTest, RoundButtonsHaveTargetsOfAtLeast24Points) {
  LanguageWindow fixture("en");
  QtInstallerWindow& window = fixture.window();
  window.show();
  const QRect closeArea = window.closeButton()->geometry();
  const QRect minimizeArea = window.minimizeButton()->geometry();
  for (installer::WindowButton* button : {window.closeButton(), window.minimizeButton()}) {
    SCOPED_TRACE(button->objectName().toStdString());
    EXPECT_GE(button->width(), 24);
    EXPECT_GE(button->height(), 24);
    EXPECT_TRUE(button->rect().contains(button->circleFrame()));
    EXPECT_EQ(button->circleFrame().size(), QSize(12, 12));
    EXPECT_EQ(window.childAt(button->geometry().topLeft()), button);
    EXPECT_EQ(window.childAt(button->geometry().bottomRight()), button);
  }
  EXPECT_FALSE(closeArea.intersects(minimizeArea));
  // The design's circles stay where they were: 12 and 32 points from the
  // left, 12 from the top.
  EXPECT_EQ(window.closeButton()->circleFrame().translated(closeArea.topLeft()),
            QRect(12, 12, 12, 12));
  EXPECT_EQ(window.minimizeButton()->circleFrame().translated(minimizeArea.topLeft()),
            QRect(32, 12, 12, 12));

  QTest::mouseClick(window.minimizeButton(), Qt::LeftButton, {},
                    QPoint(window.minimizeButton()->width() - 1, 0));
  EXPECT_TRUE(window.isMinimized());
}

struct DragRow {
  const char* name;
  std::function<QWidget*(QtInstallerWindow&)> view;
  bool moves;
};

// A press and a move anywhere but the buttons move the window (here, with
// no window manager to do it, the window moves itself); the texts are not
// selectable.
TEST(KeyboardWindowTest, DraggingAnythingButTheButtonsMovesTheWindow) {
  const DragRow rows[] = {
      {"tip", [](QtInstallerWindow& w) -> QWidget* { return w.progressTipLabel(); }, true},
      {"percent", [](QtInstallerWindow& w) -> QWidget* { return w.progressPercentLabel(); }, true},
      {"caption", [](QtInstallerWindow& w) -> QWidget* { return w.carouselCaptionLabel(); }, true},
      {"image", [](QtInstallerWindow& w) -> QWidget* { return w.carouselBackgroundView(); }, true},
      {"bar", [](QtInstallerWindow& w) -> QWidget* { return w.progressBar(); }, true},
      {"bottom panel", [](QtInstallerWindow& w) -> QWidget* { return w.bottomPanel(); }, true},
      {"close button", [](QtInstallerWindow& w) -> QWidget* { return w.closeButton(); }, false},
  };
  for (const DragRow& row : rows) {
    SCOPED_TRACE(row.name);
    LanguageWindow fixture("en");
    QtInstallerWindow& window = fixture.window();
    fixture.controller().updateProgressPercent(45);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QWidget* view = row.view(window);
    if (auto* label = qobject_cast<QLabel*>(view)) {
      EXPECT_EQ(label->textInteractionFlags(), Qt::NoTextInteraction);
    }
    const QPoint start = window.pos();
    const QPoint local = view->rect().center();
    const QPoint global = view->mapToGlobal(local);
    const QPoint step(40, 25);
    QMouseEvent press(QEvent::MouseButtonPress, local, local, global, Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view, &press);
    QMouseEvent move(QEvent::MouseMove, local + step, local + step, global + step, Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, local + step, local + step, global + step,
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view, &release);
    EXPECT_EQ(window.pos(), row.moves ? start + step : start);
    if (auto* label = qobject_cast<QLabel*>(view)) {
      EXPECT_FALSE(label->hasSelectedText());
    }
  }
}

}  // namespace
}  // namespace zarvek::testing
