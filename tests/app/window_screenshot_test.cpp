// Renders the window in both layouts, mid-download, and a right-to-left
// alert, checks what the pictures must show (the bar filled to the value
// from the reading side, the texts drawn where their labels are, the layout
// mirrored) and keeps them as test artefacts (test-artifacts/app/ in the
// build folder).
#include <QAbstractButton>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "window_harness.h"

namespace zarvek::testing {
namespace {

std::filesystem::path ArtifactFolder() {
  const std::filesystem::path folder =
      std::filesystem::path(ZARVEK_BINARY_DIR) / "test-artifacts" / "app";
  std::filesystem::create_directories(folder);
  return folder;
}

// The widget's rectangle in the coordinates of `top`.
QRect RectIn(const QWidget& widget, const QWidget& top) {
  return QRect(widget.mapTo(&top, QPoint(0, 0)), widget.size());
}

// Pixels of `area` that differ from its most common colour: the drawing on
// a plain background (text, a fill).
int DrawnPixels(const QImage& image, const QRect& area) {
  std::map<QRgb, int> counts;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) ++counts[image.pixel(x, y)];
  }
  int most = 0;
  int all = 0;
  for (const auto& [colour, count] : counts) {
    most = std::max(most, count);
    all += count;
  }
  return all - most;
}

// Along the bar's middle row: the share of its width that has the colour
// found at `fillSide` (0: the left end, 1: the right end) of the row.
double FilledShare(const QImage& image, const QRect& bar, int fillSide) {
  const int y = bar.center().y();
  // A few pixels in, past a rounded end.
  const int probe = fillSide == 0 ? bar.left() + 4 : bar.right() - 4;
  const QColor fill = image.pixelColor(probe, y);
  int filled = 0;
  for (int x = bar.left(); x <= bar.right(); ++x) {
    if (SameColor(image.pixelColor(x, y), fill)) ++filled;
  }
  return static_cast<double>(filled) / bar.width();
}

TEST(WindowScreenshotTest, BothLayoutsRenderMidDownload) {
  struct Row {
    const char* language;
    const char* file;
    int fillSide;  // where the fill starts: 0 left, 1 right
  };
  std::map<std::string, QColor> fillColours;
  for (const Row& row : {Row{"en", "window-ltr.png", 0}, Row{"ar", "window-rtl.png", 1}}) {
    SCOPED_TRACE(row.language);
    WindowHarness harness(WindowSetup::In(row.language).WithSkinsFrom(ZARVEK_SKIN_FOLDER));
    harness.controller().updateProgressPercent(45);
    installer::QtInstallerWindow& window = harness.window();
    const QImage image = window.grab().toImage();
    ASSERT_EQ(image.size(), QSize(640, 400));
    const std::string path = (ArtifactFolder() / row.file).string();
    EXPECT_TRUE(image.save(QString::fromStdString(path))) << path;
    std::cout << "screenshot: " << path << "\n";

    // The bar is filled to 45 % from the reading side; the other end shows
    // the track, in another colour.
    const QRect bar = RectIn(*window.progressBar(), window);
    const int farSide = 1 - row.fillSide;
    EXPECT_NEAR(FilledShare(image, bar, row.fillSide), 0.45, 0.03);
    EXPECT_NEAR(FilledShare(image, bar, farSide), 0.55, 0.03);
    fillColours[row.language] =
        image.pixelColor(row.fillSide == 0 ? bar.left() + 4 : bar.right() - 4, bar.center().y());

    // The percent and the tip are drawn inside their labels; the percent
    // sits at the end of the reading direction's line, the tip at its start.
    const QRect percent = RectIn(*window.progressPercentLabel(), window);
    const QRect tip = RectIn(*window.progressTipLabel(), window);
    EXPECT_EQ(window.progressPercentLabel()->text(), "45%");
    EXPECT_GE(DrawnPixels(image, percent), 20) << "no text in the percent label";
    EXPECT_GE(DrawnPixels(image, tip), 20) << "no text in the tip label";
    if (row.fillSide == 0) {
      EXPECT_GT(percent.center().x(), tip.center().x());
    } else {
      EXPECT_LT(percent.center().x(), tip.center().x());
    }
  }
  // The same fill colour in both directions.
  EXPECT_TRUE(SameColor(fillColours["en"], fillColours["ar"]));
}

TEST(WindowScreenshotTest, RightToLeftAlert) {
  const std::string path = (ArtifactFolder() / "alert-rtl.png").string();
  WindowHarness harness(WindowSetup::In("ar").WithSkinsFrom(ZARVEK_SKIN_FOLDER));
  harness.window().show();
  QImage shot;
  std::vector<QRect> buttonRects;
  Qt::LayoutDirection direction = Qt::LeftToRight;
  harness.answerer().Queue([&](QMessageBox& box) {
    shot = box.grab().toImage();
    direction = box.layoutDirection();
    for (QAbstractButton* button : box.buttons()) buttonRects.push_back(RectIn(*button, box));
    box.buttons().at(1)->click();
  });
  installer::AlertRequest request;
  request.messageText = harness.controller().alreadyInstalledMessage();
  request.informativeText = "/Applications/Zarvek.app";
  request.buttons = {harness.controller().localized(1014), harness.controller().localized(12),
                     harness.controller().localized(1002)};
  request.rightToLeft = true;
  EXPECT_EQ(harness.window().runModalAlert(request), 1);
  ASSERT_FALSE(shot.isNull());
  EXPECT_TRUE(shot.save(QString::fromStdString(path))) << path;
  std::cout << "screenshot: " << path << "\n";

  EXPECT_EQ(direction, Qt::RightToLeft);
  // Every button is drawn (its text on its face), and the buttons run from
  // right to left in the given order.
  ASSERT_EQ(buttonRects.size(), 3u);
  for (const QRect& rect : buttonRects) {
    EXPECT_GE(DrawnPixels(shot, rect), 20) << "an empty button";
  }
  EXPECT_GT(buttonRects[0].center().x(), buttonRects[1].center().x());
  EXPECT_GT(buttonRects[1].center().x(), buttonRects[2].center().x());
}

}  // namespace
}  // namespace zarvek::testing
