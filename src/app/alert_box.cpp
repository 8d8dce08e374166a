#include "app/alert_box.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <vector>

namespace zarvek::installer {
namespace {

constexpr char kAlertLogVariable[] = "ZARVEK_ALERT_LOG";
constexpr char kAlertAnswersVariable[] = "ZARVEK_ALERT_ANSWERS";

QString AlertLogPath() { return qEnvironmentVariable(kAlertLogVariable); }

// The unattended answer to the next alert: the next entry of the answer
// list, else 0 (the default button); an index the alert lacks counts as 0.
int NextUnattendedAnswer(std::size_t buttonCount) {
  static int alertsAnswered = 0;
  const QStringList answers =
      qEnvironmentVariable(kAlertAnswersVariable).split(',', Qt::SkipEmptyParts);
  const int position = alertsAnswered++;
  if (position >= answers.size()) return 0;
  bool ok = false;
  const int answer = answers.at(position).trimmed().toInt(&ok);
  if (!ok || answer < 0 || static_cast<std::size_t>(answer) >= buttonCount) return 0;
  return answer;
}

// One line per alert; a log that cannot be written loses the line.
void AppendToAlertLog(const QString& path, const QMessageBox& box,
                      const std::vector<QAbstractButton*>& buttons, int answer) {
  QJsonArray titles;
  for (const QAbstractButton* button : buttons) titles.append(button->text());
  QJsonObject line{{"message", box.text()},
                   {"informative", box.informativeText()},
                   {"buttons", titles},
                   {"rightToLeft", box.layoutDirection() == Qt::RightToLeft},
                   {"answer", answer}};
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
  file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}

}  // namespace

std::optional<int> RunAlertBox(const AlertRequest& request, QWidget* parent) {
  QMessageBox box(parent);
  // An alert shown before the window (or after it closed) never counts as
  // the application's last window.
  box.setAttribute(Qt::WA_QuitOnClose, false);
  box.setIcon(QMessageBox::NoIcon);
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromStdString(request.messageText));
  box.setInformativeText(QString::fromStdString(request.informativeText));

  std::vector<QAbstractButton*> buttons;
  for (const std::string& title : request.buttons) {
    buttons.push_back(box.addButton(QString::fromStdString(title), QMessageBox::ActionRole));
  }
  if (buttons.empty()) buttons.push_back(box.addButton(QMessageBox::Ok));
  box.setDefaultButton(static_cast<QPushButton*>(buttons.front()));
  box.setEscapeButton(buttons.back());
  if (request.rightToLeft) box.setLayoutDirection(Qt::RightToLeft);

  const QString logPath = AlertLogPath();
  if (!logPath.isEmpty()) {
    const int answer = NextUnattendedAnswer(buttons.size());
    QTimer::singleShot(0, &box, [&box, &buttons, logPath, answer] {
      AppendToAlertLog(logPath, box, buttons, answer);
      buttons[static_cast<std::size_t>(answer)]->click();
    });
  }
  box.exec();

  QAbstractButton* clicked = box.clickedButton();
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    if (buttons[i] == clicked) return static_cast<int>(i);
  }
  return std::nullopt;
}

}  // namespace zarvek::installer
