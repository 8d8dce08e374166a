#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zarvek::installer {

// Sends a session's records off the thread that composes them, in the order
// they were handed over: one thread of its own runs each send after the one
// before it has returned. A send that blocks (a closing record, up to its
// time limit) holds the ones behind it, exactly as it would have held its
// caller, so the order on the wire is the order of the calls.
//
// Threads: Enqueue and WaitUntilIdle from any thread but the queue's own.
// The destructor first waits for everything handed over (each send bounded
// by its own limits), then stops the thread.
class ReportQueue {
 public:
  ReportQueue() = default;
  ~ReportQueue();
  ReportQueue(const ReportQueue&) = delete;
  ReportQueue& operator=(const ReportQueue&) = delete;

  // Runs send on the queue's thread after every send handed over before it.
  // When no thread can be started, send runs on the calling thread instead.
  void Enqueue(std::function<void()> send);

  // Blocks until every send handed over so far has returned.
  void WaitUntilIdle();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> sends_;
  bool sending_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Sends handed to any ReportQueue that have not yet returned. For tests and
// hosts that must not look at the peer's records before they are sent.
int PendingQueuedReports();

}  // namespace zarvek::installer
