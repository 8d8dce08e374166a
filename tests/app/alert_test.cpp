// Alerts of the Qt window: button order, default and Escape buttons, the
// right-to-left layout, the parent.
#include <QAbstractButton>
#include <QMessageBox>
#include <QTest>

#include <functional>

#include <gtest/gtest.h>

#include "window_harness.h"

namespace zarvek::testing {
namespace {

using installer::AlertKind;
using installer::AlertRequest;

// One alert and its answer. The expected value is an index into buttons as requested, whatever
// side of the box that button is drawn on.
struct AlertRow {
  const char* name;
  bool rightToLeft;
  std::vector<std::string> buttons;
  std::function<void(QMessageBox&)> answer;
  std::optional<int> expected;
};

void Press(QMessageBox& box, Qt::Key key) { QTest::keyClick(&box, key); }

// Escape gives the last index, so 2 of three buttons, 1 of two and 0 of one; Return gives 0 in
// both directions.
const AlertRow kAlerts[] = {
    {"second of three, left to right", false, {"Install Again", "Open Zarvek", "Cancel"},
     [](QMessageBox& box) { box.buttons().at(1)->click(); }, 1},
    {"Escape, right to left", true, {"إعادة التثبيت", "فتح Zarvek", "إلغاء"},
     [](QMessageBox& box) { Press(box, Qt::Key_Escape); }, 2},
    {"Return, right to left", true, {"إعادة التثبيت", "فتح Zarvek", "إلغاء"},
     [](QMessageBox& box) { Press(box, Qt::Key_Return); }, 0},
    {"Escape, two buttons", false, {"Retry", "OK"},
     [](QMessageBox& box) { Press(box, Qt::Key_Escape); }, 1},
    {"Escape, one button", true, {"حسنًا"},
     [](QMessageBox& box) { Press(box, Qt::Key_Escape); }, 0},
    {"no buttons: the platform's OK", false, {},
     [](QMessageBox& box) { Press(box, Qt::Key_Return); }, 0},
};

TEST(AlertTest, ButtonsKeepTheirOrderAndEscapeChoosesTheLast) {
  WindowHarness harness;
  for (const AlertRow& row : kAlerts) {
    SCOPED_TRACE(row.name);
    std::vector<int> buttonLefts;
    // Queued before the alert runs, because runModalAlert returns only once the box has been
    // answered. The positions are taken ahead of row.answer, which ends the box.
    harness.answerer().Queue([&](QMessageBox& box) {
      for (const QAbstractButton* button : box.buttons()) {
        // The buttons sit in a nested container, so their own x would be relative to that; mapTo
        // gives positions in the box, which can be compared.
        buttonLefts.push_back(button->mapTo(&box, QPoint(0, 0)).x());
      }
      row.answer(box);
    });
    AlertRequest request;
    request.kind = AlertKind::kAlreadyInstalled;
    request.messageText = "Message";
    request.informativeText = "Details";
    request.buttons = row.buttons;
    request.rightToLeft = row.rightToLeft;

    EXPECT_EQ(harness.window().runModalAlert(request), row.expected);

    // The harness has already answered a question during its construction, so this row's alert is
    // the newest entry and not the first.
    const ModalAnswerer::Seen& seen = harness.answerer().seen.back();
    EXPECT_EQ(seen.text, "Message");
    EXPECT_EQ(seen.informative, "Details");
    EXPECT_EQ(seen.direction, row.rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    QStringList expectedTitles;
    for (const std::string& title : row.buttons) expectedTitles << QString::fromStdString(title);
    // A request without buttons is shown with a single OK. Adding it here also keeps front() and
    // back() below valid.
    if (row.buttons.empty()) expectedTitles << "OK";
    EXPECT_EQ(seen.buttons, expectedTitles);
    EXPECT_EQ(seen.defaultButton, expectedTitles.front());
    EXPECT_EQ(seen.escapeButton, expectedTitles.back());
    // On screen the given order runs with the layout: left to right, or
    // right to left.
    for (std::size_t i = 1; i < buttonLefts.size(); ++i) {
      // Lefts of 40, 160 and 280 pass for left to right, and 280, 160 and 40 for right to left. A
      // single button has no neighbour to compare.
      if (row.rightToLeft) {
        EXPECT_LT(buttonLefts[i], buttonLefts[i - 1]) << "button " << i;
      } else {
        EXPECT_GT(buttonLefts[i], buttonLefts[i - 1]) << "button " << i;
      }
    }
  }
}

TEST(AlertTest, SessionAlertsOfTheRightToLeftLayoutAreRightToLeft) {
  // This alert is raised by the session itself, so its direction comes from the language and not
  // from a request filled in by the test.
  WindowHarness harness(WindowSetup::In("ar"));
  // The already-installed question of construction.
  ASSERT_EQ(harness.answerer().seen.size(), 1u);
  const ModalAnswerer::Seen& question = harness.answerer().seen.front();
  EXPECT_EQ(question.direction, Qt::RightToLeft);
  EXPECT_EQ(question.text.toStdString(), "تطبيق Zarvek مثبّت بالفعل على هذا الكمبيوتر.");
  EXPECT_EQ(question.buttons,
            QStringList({"إعادة التثبيت", "فتح Zarvek", "إلغاء"}));
}

TEST(AlertTest, AnAlertLiesOverTheWindowOnceItIsShown) {
  WindowHarness harness;
  // Before the window is shown (construction's question) there is no parent.
  ASSERT_EQ(harness.answerer().seen.size(), 1u);
  EXPECT_EQ(harness.answerer().seen.front().parent, nullptr);

  harness.window().show();
  harness.answerer().QueueClick(0);
  // No buttons are given, so the queued click on index 0 lands on the platform's OK.
  AlertRequest request;
  request.messageText = "Over the window";
  EXPECT_EQ(harness.window().runModalAlert(request), 0);
  EXPECT_EQ(harness.answerer().seen.back().parent, &harness.window());
}

}  // namespace
}  // namespace zarvek::testing
