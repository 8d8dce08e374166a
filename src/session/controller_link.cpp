#include "session/controller_link.h"

#include <unistd.h>

#include <cstdint>

namespace zarvek::installer {

void InstallerWindowController::Link::post(Task task) {
  std::lock_guard lock(mutex);
  if (controller == nullptr) return;
  tasks.push_back(std::move(task));
  const std::uint64_t one = 1;
  // A full counter still wakes the reader; nothing else can fail here.
  [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
}

InstallerWindowController::Link::Task InstallerWindowController::Link::take() {
  std::lock_guard lock(mutex);
  if (tasks.empty()) return {};
  Task task = std::move(tasks.front());
  tasks.pop_front();
  return task;
}

}  // namespace zarvek::installer
