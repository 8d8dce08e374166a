// The window's own buttons and closing through the controller.
#include <QMessageBox>
#include <QTest>

#include <gtest/gtest.h>

#include "app/window_buttons.h"
#include "core/exit_code.h"
#include "window_harness.h"

namespace zarvek::testing {
namespace {

using installer::GetInstallerExitCode;
using installer::InstallerExitCode;

TEST(WindowCloseTest, CloseButtonWhileInstallingMiniaturisesAndKeepsTheWindow) {
  WindowHarness harness;  // the attempt has started and stays running
  ASSERT_TRUE(harness.controller().busy());
  installer::QtInstallerWindow& window = harness.window();
  window.show();
  const std::size_t alertsBefore = harness.answerer().seen.size();

  QTest::mouseClick(window.closeButton(), Qt::LeftButton);

  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(window.isMinimized());
  EXPECT_EQ(harness.answerer().seen.size(), alertsBefore);  // nothing asked
  EXPECT_EQ(GetInstallerExitCode(), InstallerExitCode::None);
  EXPECT_EQ(harness.terminationRequests(), 0);
}

TEST(WindowCloseTest, MinimiseButtonMiniaturises) {
  WindowHarness harness;
  installer::QtInstallerWindow& window = harness.window();
  window.show();
  QTest::mouseClick(window.minimizeButton(), Qt::LeftButton);
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(window.isMinimized());
}

TEST(WindowCloseTest, AfterAFailureTheCloseButtonClosesAtOnce) {
  // The cached version-query error fails the attempt: one alert, answered
  // with its last button, OK ("Install Again" would start another attempt).
  WindowHarness harness(WindowSetup::In("en").WithWorkers().ThenAnswer(
      [](QMessageBox& box) { box.buttons().back()->click(); }));
  installer::QtInstallerWindow& window = harness.window();
  window.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return harness.answerer().idle(); }, 60000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !harness.controller().busy(); }, 60000));
  EXPECT_TRUE(harness.answerer().seen.back().text.startsWith(
      "Failed to fetch download info from version API: "));
  EXPECT_EQ(GetInstallerExitCode(), InstallerExitCode::Failed);

  QTest::mouseClick(window.closeButton(), Qt::LeftButton);

  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(harness.answerer().seen.size(), 2u);  // no question on the way out
  EXPECT_EQ(GetInstallerExitCode(), InstallerExitCode::Failed);
}

}  // namespace
}  // namespace zarvek::testing
