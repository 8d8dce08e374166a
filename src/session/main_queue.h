#pragma once

#include <functional>

class QObject;

namespace zarvek::installer {

// The main dispatch queue on top of the Qt event loop of the main thread.
// Tasks run on the thread of `context` (the main thread for the session's
// objects), in the order they were posted. A task whose context has been
// destroyed before it runs is dropped. Callable from any thread; the
// caller must keep `context` alive during the call itself.
void PostToMain(QObject* context, std::function<void()> task);
// The same, one delay later (milliseconds).
void PostToMainAfter(QObject* context, int delayMs, std::function<void()> task);

// Runs the calling thread's event loop for the given time, so that posted
// tasks and timers keep running (the 0.1 and 0.2 second waits).
void RunEventLoopFor(int milliseconds);

}  // namespace zarvek::installer
