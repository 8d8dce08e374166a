#include "report/report_queue.h"

#include <atomic>
#include <system_error>
#include <utility>

namespace zarvek::installer {
namespace {

std::atomic<int> gPendingQueuedReports{0};

}  // namespace

int PendingQueuedReports() { return gPendingQueuedReports.load(); }

ReportQueue::~ReportQueue() {
  WaitUntilIdle();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ReportQueue::Enqueue(std::function<void()> send) {
  gPendingQueuedReports.fetch_add(1);
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        thread_ = std::thread();
      }
    }
    if (thread_.joinable()) {
      sends_.push_back(std::move(send));
      changed_.notify_all();
      return;
    }
  }
  // No thread: the caller waits for its record, as without a queue.
  send();
  gPendingQueuedReports.fetch_sub(1);
}

void ReportQueue::WaitUntilIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return sends_.empty() && !sending_; });
}

void ReportQueue::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !sends_.empty(); });
    if (sends_.empty()) return;
    std::function<void()> send = std::move(sends_.front());
    sends_.pop_front();
    sending_ = true;
    lock.unlock();
    send();
    send = nullptr;
    gPendingQueuedReports.fetch_sub(1);
    lock.lock();
    sending_ = false;
    changed_.notify_all();
  }
}

}  // namespace zarvek::installer
