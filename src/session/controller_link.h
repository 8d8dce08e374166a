#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "session/installer_window_controller.h"
#include "session/main_queue.h"

namespace zarvek::installer {

// The workers' weak reference to a controller. The controller clears
// `controller` under `mutex` before anything of it goes, so a worker that
// holds the mutex and sees it set may use the controller's thread-safe
// parts (the downloader hand-over, the reporter's download time) and post.
struct InstallerWindowController::Link {
  std::mutex mutex;
  InstallerWindowController* controller = nullptr;
  // The downloader of the running download, so that closing can cancel it.
  std::shared_ptr<DownloadManager> _downloader;

  // Posts task to the main thread; dropped when the controller is gone
  // before it runs. Any thread.
  void post(std::function<void(InstallerWindowController&)> task) {
    std::lock_guard lock(mutex);
    if (controller == nullptr) return;
    InstallerWindowController* target = controller;
    PostToMain(target, [target, task = std::move(task)] { task(*target); });
  }
};

}  // namespace zarvek::installer
