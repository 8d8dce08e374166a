// Alerts on a real X display (Xvfb), shown by RunAlertBox in this process:
// the answer when an alert is left by Escape or by the window manager's close
// button, for each kind of alert.
#include <QAbstractButton>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/alert_box.h"
#include "display_test_main.h"
#include "modal_answerer.h"
#include "x_windows.h"

namespace zarvek::testing {
namespace {

using installer::AlertKind;
using installer::AlertRequest;

constexpr int kEndedWithinMs = 30000;

enum class Ending { kEscape, kCloseButton, kSecondButton, kThirdButton };

struct EndingRow {
  const char* name;
  AlertKind kind;
  std::vector<std::string> buttons;
  bool rightToLeft;
  Ending ending;
  int expected;
};

const std::vector<std::string> kRunning = {"Try Again", "Ignore and Continue",
                                           "Cancel Installation"};
const std::vector<std::string> kRunningArabic = {"إعادة المحاولة", "تجاهل ومتابعة",
                                                 "إلغاء التثبيت"};
const std::vector<std::string> kInstalled = {"Install Again", "Open Zarvek", "Cancel"};

// Any ending of the running-application alert but its second or third button
// is "Try again"; every other alert ends on its last button.
const EndingRow kEndings[] = {
    {"running application, Escape", AlertKind::kTargetAppRunning, kRunning, false,
     Ending::kEscape, 0},
    {"running application, close button", AlertKind::kTargetAppRunning, kRunning, false,
     Ending::kCloseButton, 0},
    {"running application, Escape, right to left", AlertKind::kTargetAppRunning,
     kRunningArabic, true, Ending::kEscape, 0},
    {"running application, second button", AlertKind::kTargetAppRunning, kRunning, false,
     Ending::kSecondButton, 1},
    {"running application, third button", AlertKind::kTargetAppRunning, kRunning, false,
     Ending::kThirdButton, 2},
    {"already installed, Escape", AlertKind::kAlreadyInstalled, kInstalled, false,
     Ending::kEscape, 2},
    {"already installed, close button", AlertKind::kAlreadyInstalled, kInstalled, false,
     Ending::kCloseButton, 2},
    {"network failure, Escape", AlertKind::kNetworkFailure, {"Retry", "OK"}, false,
     Ending::kEscape, 1},
    {"close confirmation, close button", AlertKind::kCloseConfirmation, {"Quit", "Stay"}, false,
     Ending::kCloseButton, 1},
    {"failure, Escape", AlertKind::kFailure, {"OK"}, false, Ending::kEscape, 0},
};

class AlertOnDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TestDisplayName().empty()) GTEST_SKIP() << "no virtual display (Xvfb, scripts/setup)";
    std::string error;
    windows_ = XWindows::Open(TestDisplayName(), error);
    ASSERT_TRUE(windows_) << error;
  }

  // Ends the shown box as the row says: a key event, the window manager's
  // WM_DELETE_WINDOW request through the X server, or a click.
  void End(QMessageBox& box, Ending ending) {
    switch (ending) {
      case Ending::kEscape:
        QTest::keyClick(&box, Qt::Key_Escape);
        break;
      case Ending::kCloseButton:
        EXPECT_TRUE(windows_->RequestClose(static_cast<xcb_window_t>(box.winId())));
        break;
      case Ending::kSecondButton:
        box.buttons().at(1)->click();
        break;
      case Ending::kThirdButton:
        box.buttons().at(2)->click();
        break;
    }
  }

  std::unique_ptr<XWindows> windows_;
  ModalAnswerer answerer_;
};

TEST_F(AlertOnDisplayTest, EscapeAndTheCloseButtonChooseTheAnswerOfTheAlertsKind) {
  for (const EndingRow& row : kEndings) {
    SCOPED_TRACE(row.name);
    answerer_.Queue([&](QMessageBox& box) {
      // A box that outlives its ending is put away, so that the run goes on.
      QTimer::singleShot(kEndedWithinMs, &box, [&box] {
        ADD_FAILURE() << "the alert stayed after its ending";
        box.hide();
      });
      End(box, row.ending);
    });
    AlertRequest request;
    request.kind = row.kind;
    request.messageText = "Message";
    request.informativeText = "Details";
    request.buttons = row.buttons;
    request.rightToLeft = row.rightToLeft;

    EXPECT_EQ(installer::RunAlertBox(request, nullptr), std::optional<int>(row.expected));
    EXPECT_TRUE(answerer_.idle()) << "the alert was not shown";
  }
}

}  // namespace
}  // namespace zarvek::testing
