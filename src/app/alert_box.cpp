#include "app/alert_box.h"

#include <QMessageBox>
#include <QPushButton>

namespace zarvek::installer {
namespace {

// Constant-initialised: a hook installed by a static initialiser of another
// file is never overwritten by this one's.
AlertAnswerHook g_answerHook = nullptr;

// The button that Escape and closing the box choose: the last, except on the
// running-application alert, where any ending but its second or third button
// means "check again", its first.
QAbstractButton* EscapeButton(AlertKind kind, const std::vector<QAbstractButton*>& buttons) {
  return kind == AlertKind::kTargetAppRunning ? buttons.front() : buttons.back();
}

// The request's buttons, in order; the platform's OK when it has none.
std::vector<QAbstractButton*> AddButtons(QMessageBox& box, const AlertRequest& request) {
  std::vector<QAbstractButton*> buttons;
  for (const std::string& title : request.buttons) {
    buttons.push_back(box.addButton(QString::fromStdString(title), QMessageBox::ActionRole));
  }
  if (buttons.empty()) buttons.push_back(box.addButton(QMessageBox::Ok));
  return buttons;
}

std::optional<int> ChosenIndex(const QMessageBox& box,
                               const std::vector<QAbstractButton*>& buttons) {
  QAbstractButton* clicked = box.clickedButton();
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    if (buttons[i] == clicked) return static_cast<int>(i);
  }
  return std::nullopt;
}

}  // namespace

void SetAlertAnswerHook(AlertAnswerHook hook) { g_answerHook = hook; }

std::optional<int> RunAlertBox(const AlertRequest& request, QWidget* parent) {
  QMessageBox box(parent);
  // An alert shown before the window (or after it closed) never counts as
  // the application's last window.
  box.setAttribute(Qt::WA_QuitOnClose, false);
  box.setIcon(QMessageBox::NoIcon);
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromStdString(request.messageText));
  box.setInformativeText(QString::fromStdString(request.informativeText));

  const std::vector<QAbstractButton*> buttons = AddButtons(box, request);
  box.setDefaultButton(static_cast<QPushButton*>(buttons.front()));
  box.setEscapeButton(EscapeButton(request.kind, buttons));
  if (request.rightToLeft) box.setLayoutDirection(Qt::RightToLeft);

  if (g_answerHook != nullptr) g_answerHook(box, buttons);
  box.exec();
  return ChosenIndex(box, buttons);
}

}  // namespace zarvek::installer
