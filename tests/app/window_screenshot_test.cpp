// Renders the window in both layouts, mid-download, into PNG files kept as
// test artefacts (test-artifacts/app/ in the build folder).
#include <QAbstractButton>
#include <QImage>
#include <QLabel>
#include <QMessageBox>

#include <filesystem>

#include <gtest/gtest.h>

#include "window_harness.h"

namespace zarvek::testing {
namespace {

TEST(WindowScreenshotTest, BothLayoutsRenderMidDownload) {
  const std::filesystem::path folder =
      std::filesystem::path(ZARVEK_BINARY_DIR) / "test-artifacts" / "app";
  std::filesystem::create_directories(folder);
  for (const char* language : {"en", "ar"}) {
    SCOPED_TRACE(language);
    WindowHarness harness(WindowSetup::In(language).WithSkinsFrom(ZARVEK_SKIN_FOLDER));
    harness.controller().updateProgressPercent(45);
    const QImage image = harness.window().grab().toImage();
    ASSERT_EQ(image.size(), QSize(640, 400));
    const std::string path =
        (folder / (std::string("window-") + (std::string(language) == "ar" ? "rtl" : "ltr") +
                   ".png"))
            .string();
    EXPECT_TRUE(image.save(QString::fromStdString(path))) << path;
    std::cout << "screenshot: " << path << "\n";
  }
}

TEST(WindowScreenshotTest, RightToLeftAlert) {
  const std::filesystem::path folder =
      std::filesystem::path(ZARVEK_BINARY_DIR) / "test-artifacts" / "app";
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "alert-rtl.png").string();
  WindowHarness harness(WindowSetup::In("ar").WithSkinsFrom(ZARVEK_SKIN_FOLDER));
  harness.window().show();
  QImage shot;
  harness.answerer().Queue([&](QMessageBox& box) {
    shot = box.grab().toImage();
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
}

}  // namespace
}  // namespace zarvek::testing
