#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace zarvek::installer {

// Starts `work` on a new detached thread. False with an English text in
// error when the system gives no thread; `work` has not run then.
using WorkerLauncher = std::function<bool(std::function<void()> work, std::string& error)>;

// The default launcher: a detached std::thread, counted by the tracker below
// from before it starts until `work` has returned.
bool StartDetachedWorker(std::function<void()> work, std::string& error);

// Waits until no worker started by StartDetachedWorker is running, or the
// time is up. True when none runs. Any thread but a worker's own.
bool WaitForWorkers(std::chrono::milliseconds timeout);

// Workers running now (for tests and the exit path).
int RunningWorkers();

}  // namespace zarvek::installer
