/*
 * Runs work on detached threads and keeps a mutex-guarded count of them, so that another thread
 * can wait for it to reach zero.
 */
#include "session/worker_threads.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "api/curl_transfer.h"

namespace zarvek::installer {
namespace {

std::mutex gWorkersMutex;
std::condition_variable gWorkersIdle;
int gRunningWorkers = 0;

void WorkerEnded() {
  std::lock_guard lock(gWorkersMutex);
  if (--gRunningWorkers == 0) gWorkersIdle.notify_all();
}

}  // namespace

bool StartDetachedWorker(std::function<void()> work, std::string& error) {
  {
    std::lock_guard lock(gWorkersMutex);
    // Raised before the thread exists, so a wait begun right after the launch cannot see zero too
    // early.
    ++gRunningWorkers;
  }
  try {
    std::thread([work = std::move(work)]() mutable {
      work();
      work = nullptr;  // its captures go before the worker counts as ended
      ReleaseThreadTransferState();
      WorkerEnded();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    // No thread exists to lower the count, so it is taken back here; otherwise later waits could
    // never see zero.
    WorkerEnded();
    error = std::string("Failed to start a worker thread: ") + e.what();
    return false;
  }
}

bool WaitForWorkers(std::chrono::milliseconds timeout) {
  std::unique_lock lock(gWorkersMutex);
  // The count is tested before sleeping, so with no workers even a zero timeout gives true.
  return gWorkersIdle.wait_for(lock, timeout, [] { return gRunningWorkers == 0; });
}

int RunningWorkers() {
  std::lock_guard lock(gWorkersMutex);
  return gRunningWorkers;
}

}  // namespace zarvek::installer
