// The window's views as the design relates them: each inside its parent,
// the page split into the carousel above and the bottom panel below,
// nothing in the panel overlapping the bar, the right-to-left layout the
// mirror of the left-to-right one at each view's anchored edges; the type
// and colours as the design relates them (the bottom labels alike, the
// caption larger and bold, every text readable on the white page).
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

// Which edges of a view the right-to-left layout mirrors.
enum class Anchor {
  kBoth,   // the whole frame is mirrored
  kStart,  // the edge where reading starts (a text that may run longer)
  kEnd,    // the edge where reading ends
};

struct ViewRow {
  const char* name;
  std::function<QWidget*(QtInstallerWindow&)> view;
  std::function<QWidget*(QtInstallerWindow&)> parent;
  Anchor anchor;
};

QWidget* Window(QtInstallerWindow& w) { return &w; }
QWidget* Page(QtInstallerWindow& w) { return w.installPage(); }
QWidget* Panel(QtInstallerWindow& w) { return w.bottomPanel(); }
QWidget* Background(QtInstallerWindow& w) { return w.carouselBackgroundView(); }
QWidget* Caption(QtInstallerWindow& w) { return w.carouselCaptionLabel(); }
QWidget* Bar(QtInstallerWindow& w) { return w.progressBar(); }
QWidget* Tip(QtInstallerWindow& w) { return w.progressTipLabel(); }
QWidget* Percent(QtInstallerWindow& w) { return w.progressPercentLabel(); }

const ViewRow kViews[] = {
    {"install page", Page, Window, Anchor::kBoth},
    {"carousel background", Background, Page, Anchor::kBoth},
    {"caption (slide 1)", Caption, Page, Anchor::kBoth},
    {"bottom panel", Panel, Page, Anchor::kBoth},
    {"progress bar", Bar, Panel, Anchor::kBoth},
    {"tip label", Tip, Panel, Anchor::kStart},
    {"percent label", Percent, Panel, Anchor::kEnd},
};

// Relative luminance (sRGB, without gamma), 0 black to 1 white.
double Luminance(const QColor& c) {
  return 0.2126 * c.redF() + 0.7152 * c.greenF() + 0.0722 * c.blueF();
}

QColor TextColour(const QLabel* label) { return label->palette().color(label->foregroundRole()); }

class WindowLayoutTest : public ::testing::TestWithParam<const char*> {
 protected:
  bool rightToLeft() const { return std::string(GetParam()) == "ar"; }
};

TEST_P(WindowLayoutTest, ViewsLieInsideTheirParentsAndSplitThePage) {
  WindowHarness harness(WindowSetup::In(GetParam()));
  QtInstallerWindow& window = harness.window();
  ASSERT_EQ(window.contentIsRightToLeft(), rightToLeft());
  for (const ViewRow& row : kViews) {
    SCOPED_TRACE(row.name);
    QWidget* view = row.view(window);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->parentWidget(), row.parent(window));
    EXPECT_FALSE(view->geometry().isEmpty());
    EXPECT_TRUE(row.parent(window)->rect().contains(view->geometry()))
        << "outside its parent";
  }
  // The page fills the window; the carousel takes its top, the bottom panel
  // the rest, both over the whole width.
  const QRect page = window.installPage()->geometry();
  EXPECT_EQ(page, window.rect());
  const QRect background = Background(window)->geometry();
  const QRect panel = Panel(window)->geometry();
  EXPECT_EQ(background.top(), 0);
  EXPECT_EQ(background.bottom() + 1, panel.top());
  EXPECT_EQ(panel.bottom(), page.height() - 1);
  EXPECT_EQ(background.width(), page.width());
  EXPECT_EQ(panel.width(), page.width());
  // The caption is on the carousel; the labels share a line beside the bar
  // and neither covers it.
  EXPECT_TRUE(background.contains(Caption(window)->geometry()));
  const QRect bar = Bar(window)->geometry();
  for (QWidget* label : {Tip(window), Percent(window)}) {
    EXPECT_FALSE(label->geometry().intersects(bar));
  }
  EXPECT_EQ(Tip(window)->geometry().top(), Percent(window)->geometry().top());
}

TEST(WindowMirrorTest, RightToLeftMirrorsLeftToRightAtTheAnchoredEdges) {
  WindowHarness leftToRight(WindowSetup::In("en"));
  WindowHarness rightToLeft(WindowSetup::In("ar"));
  for (const ViewRow& row : kViews) {
    SCOPED_TRACE(row.name);
    const QRect ltr = row.view(leftToRight.window())->geometry();
    const QRect rtl = row.view(rightToLeft.window())->geometry();
    const int width = row.parent(leftToRight.window())->width();
    EXPECT_EQ(row.parent(rightToLeft.window())->width(), width);
    EXPECT_EQ(rtl.top(), ltr.top());
    EXPECT_EQ(rtl.height(), ltr.height());
    // Mirrored edges: x becomes width - x.
    const int mirroredLeft = width - (ltr.x() + ltr.width());
    const int mirroredRight = width - ltr.x();
    switch (row.anchor) {
      case Anchor::kBoth:
        EXPECT_EQ(rtl.x(), mirroredLeft);
        EXPECT_EQ(rtl.width(), ltr.width());
        break;
      case Anchor::kStart:
        EXPECT_EQ(rtl.x() + rtl.width(), mirroredRight);
        break;
      case Anchor::kEnd:
        EXPECT_EQ(rtl.x(), mirroredLeft);
        break;
    }
  }
}

TEST_P(WindowLayoutTest, TextsRelateAsTheDesignSays) {
  WindowHarness harness(WindowSetup::In(GetParam()));
  QtInstallerWindow& window = harness.window();
  const QLabel* caption = window.carouselCaptionLabel();
  const QLabel* tip = window.progressTipLabel();
  const QLabel* percent = window.progressPercentLabel();
  // The two bottom labels look alike.
  EXPECT_EQ(tip->font().pixelSize(), percent->font().pixelSize());
  EXPECT_EQ(tip->font().weight(), percent->font().weight());
  EXPECT_EQ(TextColour(tip), TextColour(percent));
  EXPECT_GT(tip->font().pixelSize(), 0);
  // The caption stands out: larger, bold, in a colour of its own.
  EXPECT_GT(caption->font().pixelSize(), tip->font().pixelSize());
  EXPECT_EQ(caption->font().weight(), QFont::Bold);
  EXPECT_LT(tip->font().weight(), QFont::Bold);
  EXPECT_NE(TextColour(caption).rgb(), TextColour(tip).rgb());
  // On the white page every text is dark enough to read.
  const QWidget* page = window.installPage();
  EXPECT_TRUE(page->autoFillBackground());
  EXPECT_EQ(page->palette().color(page->backgroundRole()), QColor(Qt::white));
  for (const QLabel* label : {caption, tip, percent}) {
    const QColor colour = TextColour(label);
    EXPECT_LT(Luminance(colour), 0.6) << colour.name(QColor::HexArgb).toStdString();
    EXPECT_GT(colour.alphaF(), 0.5) << colour.name(QColor::HexArgb).toStdString();
  }
}

TEST_P(WindowLayoutTest, LabelsBehaveAsTheDesignSays) {
  WindowHarness harness(WindowSetup::In(GetParam()));
  QtInstallerWindow& window = harness.window();
  const QLabel* caption = window.carouselCaptionLabel();
  EXPECT_TRUE(caption->wordWrap());
  EXPECT_EQ(caption->textInteractionFlags(), Qt::NoTextInteraction);
  // The bottom labels take no presses: a drag on them moves the window.
  EXPECT_FALSE(window.progressTipLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_FALSE(window.progressPercentLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);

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

// Filled from where reading starts: the left, or the right in a
// right-to-left layout.
TEST_P(WindowLayoutTest, ProgressBarIsAPlainDeterminateBarThatFillsFromTheReadingSide) {
  WindowHarness harness(WindowSetup::In(GetParam()));
  const QProgressBar* bar = harness.window().progressBar();
  EXPECT_EQ(bar->minimum(), 0);
  EXPECT_EQ(bar->maximum(), 100);
  EXPECT_FALSE(bar->isTextVisible());

  // A quarter of the way: the quarter at the reading side is the fill
  // colour, the rest is not.
  harness.controller().updateProgressPercent(25);
  EXPECT_EQ(bar->value(), 25);
  EXPECT_EQ(harness.window().progressPercentLabel()->text(), "25%");
  const QImage image = harness.window().progressBar()->grab().toImage();
  const int start = rightToLeft() ? image.width() - 75 : 75;
  const int rest = rightToLeft() ? 150 : image.width() - 150;
  const QColor filled = image.pixelColor(start, image.height() / 2);
  const QColor open = image.pixelColor(rest, image.height() / 2);
  EXPECT_TRUE(filled.blue() > filled.red() + 80) << filled.name().toStdString();
  EXPECT_FALSE(SameColor(filled, open)) << open.name().toStdString();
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
  // The attempt has begun: the percent goes before the name.
  EXPECT_EQ(window.windowTitle(), QString::fromUtf8("0% \u2014 Zarvek Installer"));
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
