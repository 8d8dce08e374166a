// The test build's alert answering, linked only into
// zarvek-installer-test-hooks (never into the product executable): the
// start-up tests and the end-to-end test use it to see and answer the alerts
// of an installer process they cannot look into.
//
// When the environment names a file in ZARVEK_ALERT_LOG, every alert, once
// shown, appends one JSON line to it ({"message","informative","buttons",
// "rightToLeft","answer"}) as read back from the box, and is answered by
// clicking a button: the n-th alert of the process takes the n-th index of
// ZARVEK_ALERT_ANSWERS ("2,0"). An alert without an answer left, or whose
// answer is not the index of one of its buttons, is logged with "answer"
// null and ends the process at once with status 4 and a line on standard
// error ("alert answers used up" / "alert answer ... is not a button"), so
// that a test whose script ran out fails instead of looping. Without
// ZARVEK_ALERT_LOG alerts wait for a person, as in the product.
#include <QAbstractButton>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/alert_box.h"

namespace zarvek::installer {
namespace {

constexpr char kAlertLogVariable[] = "ZARVEK_ALERT_LOG";
constexpr char kAlertAnswersVariable[] = "ZARVEK_ALERT_ANSWERS";
// The exit status of a spent or unusable answer list.
constexpr int kScriptFailureStatus = 4;

// The scripted answer to the alert at `position` (from 0), or the reason
// there is none.
std::optional<int> ScriptedAnswer(int position, std::size_t buttonCount, std::string& problem) {
  const QStringList answers =
      qEnvironmentVariable(kAlertAnswersVariable).split(',', Qt::SkipEmptyParts);
  if (position >= answers.size()) {
    problem = "alert answers used up";
    return std::nullopt;
  }
  const QString entry = answers.at(position).trimmed();
  bool ok = false;
  const int answer = entry.toInt(&ok);
  if (!ok || answer < 0 || static_cast<std::size_t>(answer) >= buttonCount) {
    problem = "alert answer '" + entry.toStdString() + "' is not a button";
    return std::nullopt;
  }
  return answer;
}

// One line per alert; a log that cannot be written loses the line.
void AppendToAlertLog(const QString& path, const QMessageBox& box,
                      const std::vector<QAbstractButton*>& buttons, std::optional<int> answer) {
  QJsonArray titles;
  for (const QAbstractButton* button : buttons) titles.append(button->text());
  QJsonObject line{{"message", box.text()},
                   {"informative", box.informativeText()},
                   {"buttons", titles},
                   {"rightToLeft", box.layoutDirection() == Qt::RightToLeft},
                   {"answer", answer ? QJsonValue(*answer) : QJsonValue(QJsonValue::Null)}};
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
  file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}

[[noreturn]] void FailScript(const std::string& problem, int position, const QMessageBox& box) {
  std::fprintf(stderr, "%s (alert %d: \"%s\")\n", problem.c_str(), position + 1,
               box.text().toStdString().c_str());
  std::fflush(stderr);
  std::_Exit(kScriptFailureStatus);
}

void AnswerFromEnvironment(QMessageBox& box, const std::vector<QAbstractButton*>& buttons) {
  const QString logPath = qEnvironmentVariable(kAlertLogVariable);
  if (logPath.isEmpty()) return;
  static int alertsSeen = 0;
  const int position = alertsSeen++;
  std::string problem;
  const std::optional<int> answer = ScriptedAnswer(position, buttons.size(), problem);
  QTimer::singleShot(0, &box, [&box, buttons, logPath, answer, problem, position] {
    AppendToAlertLog(logPath, box, buttons, answer);
    if (!answer) FailScript(problem, position, box);
    buttons[static_cast<std::size_t>(*answer)]->click();
  });
}

// Installs the hook while the executable starts, before main.
[[maybe_unused]] const bool kHookInstalled = (SetAlertAnswerHook(&AnswerFromEnvironment), true);

}  // namespace
}  // namespace zarvek::installer
