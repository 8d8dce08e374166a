#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <functional>
#include <vector>

class QMessageBox;
class QWidget;

namespace zarvek::testing {

// Answers modal message boxes of this process as a person would: every few
// milliseconds it looks at the active modal widget and hands the next new
// message box to the next queued action (click a button, press a key).
// What each box showed is recorded before the action runs. Main thread.
class ModalAnswerer : public QObject {
 public:
  using Action = std::function<void(QMessageBox& box)>;
  struct Seen {
    QString text;
    QString informative;
    QStringList buttons;  // as the box lists them
    Qt::LayoutDirection direction = Qt::LeftToRight;
    QPointer<QWidget> parent;
    QString defaultButton;
    QString escapeButton;
  };

  ModalAnswerer();

  void Queue(Action action);
  // Clicks the button at this index of the box's list.
  void QueueClick(int index);

  bool idle() const { return actions_.empty(); }
  std::vector<Seen> seen;

 private:
  void Poll();

  QTimer timer_;
  std::deque<Action> actions_;
};

}  // namespace zarvek::testing
