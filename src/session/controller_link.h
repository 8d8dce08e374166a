#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "session/installer_window_controller.h"

namespace zarvek::installer {

// The workers' weak reference to a controller and the controller's main
// queue. The controller clears `controller` under `mutex` before anything
// of it goes, so a worker that holds the mutex and sees it set may use the
// controller's thread-safe parts (the downloader hand-over, the reporter's
// download time) and post.
//
// Posted tasks travel in `tasks`, guarded by `mutex`; an eventfd only wakes
// the main thread, whose event loop then runs them in order. No object
// crosses threads through Qt's own queue, so every hand-over is ordered by
// this mutex (and visible to ThreadSanitizer as such).
struct InstallerWindowController::Link {
  using Task = std::function<void(InstallerWindowController&)>;

  std::mutex mutex;
  InstallerWindowController* controller = nullptr;
  // The downloader of the running download, so that closing can cancel it.
  std::shared_ptr<DownloadManager> _downloader;
  // The downloader of a running version query, and whether the controller
  // has cancelled queries (a query that starts afterwards does not run).
  std::shared_ptr<DownloadManager> _query;
  bool queryCancelled = false;
  std::deque<Task> tasks;
  int wakeFd = -1;

  // Queues task for the main thread; dropped when the controller is gone
  // before it runs. Any thread.
  void post(Task task);
  // The oldest queued task, or an empty one. Main thread.
  Task take();
};

}  // namespace zarvek::installer
