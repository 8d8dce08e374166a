// What the window tells beyond its pixels, in every shipped language: the
// accessible names and values of its controls, its title and icon, its
// direction, and text that can be read (offscreen; the AT-SPI test shows
// the same reaching a screen reader).
#include <QAccessible>
#include <QAccessibleInterface>
#include <QAccessibleValueInterface>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>

#include <cmath>

#include <gtest/gtest.h>

#include "a11y_window_fixture.h"
#include "app/flat_progress_bar.h"
#include "app/window_buttons.h"
#include "modal_answerer.h"

namespace zarvek::testing {
namespace {

using installer::QtInstallerWindow;

const char* const kLanguages[] = {"en", "ar", "he", "zh-Hans", "zh-Hant", "ja",
                                  "ko", "de", "fr", "es",      "pt-BR",   "ru"};

bool WrittenRightToLeft(const std::string& language) { return language == "ar" || language == "he"; }

QString Q(const std::string& text) { return QString::fromStdString(text); }

TEST(A11yWindowTest, ControlsHaveNamesAndValuesInTheWindowsLanguage) {
  for (const char* language : kLanguages) {
    SCOPED_TRACE(language);
    LanguageWindow fixture(language);
    QtInstallerWindow& window = fixture.window();
    fixture.controller().updateProgressPercent(45);

    // The window is a window to assistive technology, named by its title.
    QAccessibleInterface* frame = QAccessible::queryAccessibleInterface(&window);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->role(), QAccessible::Window);
    EXPECT_EQ(frame->text(QAccessible::Name), window.windowTitle());

    const struct {
      QWidget* control;
      const char* key;
    } named[] = {{window.closeButton(), "close_button"},
                 {window.minimizeButton(), "minimize_button"},
                 {window.progressBar(), "progress_bar"}};
    for (const auto& row : named) {
      SCOPED_TRACE(row.key);
      ASSERT_FALSE(fixture.Text(row.key).empty());
      QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(row.control);
      ASSERT_NE(accessible, nullptr);
      EXPECT_EQ(accessible->text(QAccessible::Name), Q(fixture.Text(row.key)));
    }
    EXPECT_EQ(window.closeButton()->toolTip(), Q(fixture.Text("close_button")));
    EXPECT_EQ(window.minimizeButton()->toolTip(), Q(fixture.Text("minimize_button")));

    // The bar's value, and what it stands for: the tip.
    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(window.progressBar());
    EXPECT_EQ(bar->role(), QAccessible::ProgressBar);
    ASSERT_NE(bar->valueInterface(), nullptr);
    EXPECT_EQ(bar->valueInterface()->currentValue().toInt(), 45);
    EXPECT_EQ(bar->valueInterface()->minimumValue().toInt(), 0);
    EXPECT_EQ(bar->valueInterface()->maximumValue().toInt(), 100);
    EXPECT_EQ(bar->text(QAccessible::Description), Q(fixture.Text("T1006")));
    // The tip and the percentage are readable text.
    QAccessibleInterface* tip = QAccessible::queryAccessibleInterface(window.progressTipLabel());
    EXPECT_EQ(tip->text(QAccessible::Name), Q(fixture.Text("T1006")));
    QAccessibleInterface* percent =
        QAccessible::queryAccessibleInterface(window.progressPercentLabel());
    EXPECT_EQ(percent->text(QAccessible::Name), "45%");
  }
}

// The title is the bundle's name in the language, led by the percentage
// while the attempt runs; the plain name once it has ended.
TEST(A11yWindowTest, TitleIsTheLocalisedNameWithThePercentWhileRunning) {
  for (const char* language : kLanguages) {
    SCOPED_TRACE(language);
    LanguageWindow fixture(language);
    const QString name = Q(fixture.DisplayName());
    ASSERT_FALSE(name.isEmpty());
    EXPECT_EQ(fixture.window().windowTitle(), "0% \u2014 " + name);
    fixture.controller().updateProgressPercent(45);
    EXPECT_EQ(fixture.window().windowTitle(), "45% \u2014 " + name);

    ModalAnswerer answerer;
    answerer.QueueClick(0);
    fixture.controller().failWithMessage("Package MD5 mismatch.");
    EXPECT_EQ(fixture.window().windowTitle(), name);
  }
}

// The icon is set once the window has been painted (here, never shown, once
// the wait for a paint is over), after what was waiting before it.
TEST(A11yWindowTest, TheIconIsTheBundlesWhenItHasOne) {
  const auto iconOnceSettled = [](LanguageWindow& language) {
    bool settled = false;
    language.window().whenPainted([&settled] { settled = true; });
    QDeadlineTimer deadline(10000);
    while (!settled && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    EXPECT_TRUE(settled);
    return language.window().windowIcon();
  };
  LanguageWindow withIcon("en", ZARVEK_SKIN_FOLDER);
  EXPECT_FALSE(iconOnceSettled(withIcon).isNull());
  LanguageWindow without("en");
  EXPECT_TRUE(iconOnceSettled(without).isNull());
}

// Every language written right to left gets the right-to-left layout: the
// design's frames and images, and a bar that fills from the right.
TEST(A11yWindowTest, RightToLeftLanguagesFillTheBarFromTheRight) {
  for (const char* language : kLanguages) {
    SCOPED_TRACE(language);
    LanguageWindow fixture(language);
    QtInstallerWindow& window = fixture.window();
    const bool rtl = WrittenRightToLeft(language);
    EXPECT_EQ(window.contentIsRightToLeft(), rtl);
    EXPECT_EQ(window.layoutDirection(), rtl ? Qt::RightToLeft : Qt::LeftToRight);
    // The right-to-left tip spans the panel (600 points), the left-to-right one 420.
    EXPECT_EQ(window.progressTipLabel()->width(), rtl ? 600 : 420);

    fixture.controller().updateProgressPercent(50);
    const QImage image = window.progressBar()->grab().toImage();
    const QColor left = image.pixelColor(150, 4);
    const QColor right = image.pixelColor(450, 4);
    const QColor filled = rtl ? right : left;
    const QColor empty = rtl ? left : right;
    EXPECT_GT(filled.blue(), filled.red() + 80) << filled.name().toStdString();
    EXPECT_LT(empty.blue(), empty.red() + 80) << empty.name().toStdString();
  }
}

// WCAG 2.2 relative luminance and contrast ratio.
double Luminance(const QColor& color) {
  const auto channel = [](double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) +
         0.0722 * channel(color.blueF());
}

double Contrast(const QColor& a, const QColor& b) {
  const double la = Luminance(a);
  const double lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour as drawn over the background.
QColor Over(const QColor& color, const QColor& background) {
  const double a = color.alphaF();
  return QColor::fromRgbF(color.redF() * a + background.redF() * (1 - a),
                          color.greenF() * a + background.greenF() * (1 - a),
                          color.blueF() * a + background.blueF() * (1 - a));
}

// The 12-pixel status texts reach 4.5:1 on the page they lie on.
TEST(A11yWindowTest, StatusTextsReachAaContrastOnThePage) {
  LanguageWindow fixture("en");
  QtInstallerWindow& window = fixture.window();
  const QColor page = window.installPage()->palette().color(window.installPage()->backgroundRole());
  for (QLabel* label : {window.progressTipLabel(), window.progressPercentLabel()}) {
    SCOPED_TRACE(label->objectName().toStdString());
    const QColor text = Over(label->palette().color(label->foregroundRole()), page);
    EXPECT_GE(Contrast(text, page), 4.5) << text.name().toStdString();
  }
}

}  // namespace
}  // namespace zarvek::testing
