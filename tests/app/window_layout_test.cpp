// The window's views against the design: frames (given bottom-left, as the
// design writes them, and converted here), type and colours, in both layouts.
#include <QLabel>
#include <QProgressBar>
#include <QScreen>

#include <functional>

#include <gtest/gtest.h>

#include "app/window_buttons.h"
#include "window_harness.h"

namespace zarvek::testing {
namespace {

using installer::QtInstallerWindow;

struct Frame {
  int x, y, width, height;  // bottom-left origin, in the parent
};

// Qt geometry of a bottom-left frame: the test's own conversion.
QRect Converted(const Frame& f, int parentHeight) {
  return QRect(f.x, parentHeight - f.y - f.height, f.width, f.height);
}

struct ViewRow {
  const char* name;
  std::function<QWidget*(QtInstallerWindow&)> view;
  std::function<QWidget*(QtInstallerWindow&)> parent;
  int parentHeight;
  Frame leftToRight;
  Frame rightToLeft;
};

QWidget* Window(QtInstallerWindow& w) { return &w; }
QWidget* Page(QtInstallerWindow& w) { return w.installPage(); }
QWidget* Panel(QtInstallerWindow& w) { return w.bottomPanel(); }

const ViewRow kViews[] = {
    {"install page", Page, Window, 400, {0, 0, 640, 400}, {0, 0, 640, 400}},
    {"carousel background", [](QtInstallerWindow& w) -> QWidget* { return w.carouselBackgroundView(); },
     Page, 400, {0, 65, 640, 335}, {0, 65, 640, 335}},
    {"caption (slide 1)", [](QtInstallerWindow& w) -> QWidget* { return w.carouselCaptionLabel(); },
     Page, 400, {39, 130, 280, 80}, {321, 130, 280, 80}},
    {"bottom panel", Panel, Page, 400, {0, 0, 640, 65}, {0, 0, 640, 65}},
    {"progress bar", [](QtInstallerWindow& w) -> QWidget* { return w.progressBar(); }, Panel, 65,
     {20, 33, 600, 8}, {20, 33, 600, 8}},
    {"tip label", [](QtInstallerWindow& w) -> QWidget* { return w.progressTipLabel(); }, Panel, 65,
     {20, 12, 420, 16}, {20, 12, 600, 16}},
    {"percent label", [](QtInstallerWindow& w) -> QWidget* { return w.progressPercentLabel(); },
     Panel, 65, {540, 12, 80, 16}, {20, 12, 56, 16}},
};

struct TextRow {
  const char* name;
  std::function<QLabel*(QtInstallerWindow&)> label;
  int pixelSize;
  QFont::Weight weight;
  QColor color;
};

const TextRow kTexts[] = {
    {"caption", [](QtInstallerWindow& w) { return w.carouselCaptionLabel(); }, 20, QFont::Bold,
     QColor::fromRgbF(0.075f, 0.267f, 0.404f, 1.0f)},
    {"tip", [](QtInstallerWindow& w) { return w.progressTipLabel(); }, 12, QFont::Normal,
     QColor::fromRgbF(0.41f, 0.41f, 0.41f, 0.65f)},
    {"percent", [](QtInstallerWindow& w) { return w.progressPercentLabel(); }, 12, QFont::Normal,
     QColor::fromRgbF(0.41f, 0.41f, 0.41f, 0.65f)},
};

bool CloseColors(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) <= 1 && std::abs(a.green() - b.green()) <= 1 &&
         std::abs(a.blue() - b.blue()) <= 1 && std::abs(a.alpha() - b.alpha()) <= 1;
}

class WindowLayoutTest : public ::testing::TestWithParam<const char*> {
 protected:
  bool rightToLeft() const { return std::string(GetParam()) == "ar"; }
};

TEST_P(WindowLayoutTest, EveryViewSitsAtTheDesignFrameInItsParent) {
  WindowHarness harness(WindowSetup::In(GetParam()));
  QtInstallerWindow& window = harness.window();
  ASSERT_EQ(window.contentIsRightToLeft(), rightToLeft());
  for (const ViewRow& row : kViews) {
    SCOPED_TRACE(row.name);
    QWidget* view = row.view(window);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->parentWidget(), row.parent(window));
    EXPECT_EQ(view->geometry(),
              Converted(rightToLeft() ? row.rightToLeft : row.leftToRight, row.parentHeight));
  }
}

TEST_P(WindowLayoutTest, TextsHaveTheDesignTypeAndColour) {
  WindowHarness harness(WindowSetup::In(GetParam()));
  for (const TextRow& row : kTexts) {
    SCOPED_TRACE(row.name);
    const QLabel* label = row.label(harness.window());
    EXPECT_EQ(label->font().pixelSize(), row.pixelSize);
    EXPECT_EQ(label->font().weight(), row.weight);
    const QColor color = label->palette().color(label->foregroundRole());
    EXPECT_TRUE(CloseColors(color, row.color))
        << color.name(QColor::HexArgb).toStdString() << " instead of "
        << row.color.name(QColor::HexArgb).toStdString();
  }
  const QWidget* page = harness.window().installPage();
  EXPECT_TRUE(page->autoFillBackground());
  EXPECT_EQ(page->palette().color(page->backgroundRole()), QColor(Qt::white));
}

TEST_P(WindowLayoutTest, LabelsBehaveAsTheDesignSays) {
  WindowHarness harness(WindowSetup::In(GetParam()));
  QtInstallerWindow& window = harness.window();
  const QLabel* caption = window.carouselCaptionLabel();
  EXPECT_TRUE(caption->wordWrap());
  EXPECT_EQ(caption->textInteractionFlags(), Qt::NoTextInteraction);
  // The bottom labels stay selectable, as plain text fields are.
  EXPECT_TRUE(window.progressTipLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);

  const QLabel* tip = window.progressTipLabel();
  const QLabel* percent = window.progressPercentLabel();
  if (rightToLeft()) {
    // Left-to-right writing in the right-to-left layout: the tip on the
    // right, the percentage on the left.
    EXPECT_EQ(tip->layoutDirection(), Qt::LeftToRight);
    EXPECT_EQ(tip->alignment() & Qt::AlignHorizontal_Mask,
              Qt::AlignRight | Qt::AlignAbsolute);
    EXPECT_EQ(percent->layoutDirection(), Qt::LeftToRight);
    EXPECT_EQ(percent->alignment() & Qt::AlignHorizontal_Mask,
              Qt::AlignLeft | Qt::AlignAbsolute);
  } else {
    EXPECT_EQ(tip->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
    EXPECT_EQ(percent->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
    EXPECT_EQ(tip->layoutDirection(), Qt::LeftToRight);
  }
}

TEST_P(WindowLayoutTest, ProgressBarIsAPlainDeterminateBarThatFillsFromTheLeft) {
  WindowHarness harness(WindowSetup::In(GetParam()));
  const QProgressBar* bar = harness.window().progressBar();
  EXPECT_EQ(bar->minimum(), 0);
  EXPECT_EQ(bar->maximum(), 100);
  EXPECT_FALSE(bar->isTextVisible());
  EXPECT_EQ(bar->layoutDirection(), Qt::LeftToRight);
  EXPECT_FALSE(bar->invertedAppearance());

  // Half way: the left half is the fill colour, the right half is not.
  harness.controller().updateProgressPercent(50);
  EXPECT_EQ(bar->value(), 50);
  EXPECT_EQ(harness.window().progressPercentLabel()->text(), "50%");
  const QImage image = harness.window().progressBar()->grab().toImage();
  const QColor left = image.pixelColor(150, 4);
  const QColor right = image.pixelColor(450, 4);
  EXPECT_TRUE(left.blue() > left.red() + 80) << left.name().toStdString();
  EXPECT_FALSE(SameColor(left, right)) << right.name().toStdString();
}

TEST_P(WindowLayoutTest, InitialTextsComeBeforeTheSessionBegins) {
  WindowHarness harness(WindowSetup::In(GetParam()));
  QtInstallerWindow& window = harness.window();
  const bool rtl = rightToLeft();
  // Texts 10 and 19 of the shipped tables, already there when construction
  // asked its first question.
  EXPECT_EQ(harness.tipAtFirstAlert().toStdString(),
            rtl ? "جارٍ التحضير لتثبيت Zarvek…" : "Preparing to install Zarvek…");
  EXPECT_EQ(harness.captionAtFirstAlert().toStdString(),
            rtl ? "مرحبًا بك في Zarvek" : "Welcome to Zarvek");
  // Then the attempt began: text 1006 and 0 per cent.
  EXPECT_EQ(window.progressTipLabel()->text().toStdString(),
            rtl ? "جارٍ تنزيل Zarvek…" : "Downloading Zarvek…");
  EXPECT_EQ(window.progressPercentLabel()->text(), "0%");
  EXPECT_EQ(window.progressBar()->value(), 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, WindowLayoutTest, ::testing::Values("en", "ar"),
                         [](const auto& info) {
                           return std::string(info.param) == "ar" ? "RightToLeft" : "LeftToRight";
                         });

TEST(InstallerWindowTest, IsAFixedFramelessWindowWithoutShadowCentredOnTheScreen) {
  WindowHarness harness;
  QtInstallerWindow& window = harness.window();
  EXPECT_EQ(window.size(), QSize(640, 400));
  EXPECT_EQ(window.minimumSize(), QSize(640, 400));
  EXPECT_EQ(window.maximumSize(), QSize(640, 400));
  EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(window.windowFlags() & Qt::NoDropShadowWindowHint);
  EXPECT_EQ(window.windowTitle(), "Zarvek Installer");
  const QRect screen = window.screen()->availableGeometry();
  EXPECT_LE(std::abs(window.frameGeometry().center().x() - screen.center().x()), 1);
  EXPECT_LE(std::abs(window.frameGeometry().center().y() - screen.center().y()), 1);
}

TEST(InstallerWindowTest, OwnButtonsLieOverTheTopLeftCornerAboveThePage) {
  for (const char* language : {"en", "ar"}) {
    SCOPED_TRACE(language);
    WindowHarness harness(WindowSetup::In(language));
    QtInstallerWindow& window = harness.window();
    for (QWidget* button : {static_cast<QWidget*>(window.closeButton()),
                            static_cast<QWidget*>(window.minimizeButton())}) {
      EXPECT_EQ(button->parentWidget(), &window);
      EXPECT_LT(button->geometry().right(), 60);
      EXPECT_LT(button->geometry().bottom(), 30);
      // Hit-tested above the page: a click there reaches the button.
      EXPECT_EQ(window.childAt(button->geometry().center()), button);
    }
    EXPECT_LT(window.closeButton()->x(), window.minimizeButton()->x());
  }
}

}  // namespace
}  // namespace zarvek::testing
