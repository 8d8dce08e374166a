#include "session/main_queue.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <utility>

namespace zarvek::installer {

void PostToMain(QObject* context, std::function<void()> task) {
  QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
}

void PostToMainAfter(QObject* context, int delayMs, std::function<void()> task) {
  // A timer must be started on the context's thread: hop there first.
  PostToMain(context, [context, delayMs, task = std::move(task)]() mutable {
    QTimer::singleShot(delayMs, context, std::move(task));
  });
}

void RunEventLoopFor(int milliseconds) {
  QEventLoop loop;
  QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace zarvek::installer
