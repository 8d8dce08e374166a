/*
 * Keeps one process-wide append-only descriptor behind a mutex; opening, writing and closing all
 * take the lock, so a line cannot be written to a descriptor being replaced or closed.
 */
#include "core/step_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "core/utf8_text.h"
#include "platform/unique_fd.h"

namespace zarvek::installer {
namespace {

std::mutex logMutex;
platform::UniqueFd logFd;  // guarded by logMutex

// "2026-12-18T10:51:02.345Z"
std::string Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // Padding to three digits keeps the width fixed: 7 ms is written as .007Z.
  std::snprintf(text + length, sizeof text - length, ".%03lldZ", static_cast<long long>(millis));
  return text;
}

}  // namespace

bool OpenStepLog(const std::string& path, std::string& error) {
  platform::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600));
  // The new file is opened before the lock is taken and the old one replaced, so a failure leaves
  // the current log in use.
  if (!fd) {
    error = "Cannot open the log " + path + ": " + std::strerror(errno) + ".";
    return false;
  }
  std::lock_guard lock(logMutex);
  logFd = std::move(fd);
  return true;
}

void LogStep(std::string_view text) {
  std::lock_guard lock(logMutex);
  if (!logFd) return;
  // The time is taken under the lock, so lines from different threads are stamped in the order
  // they are written.
  const std::string line = Timestamp() + " " + PrintableLine(text) + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t wrote = ::write(logFd.get(), line.data() + done, line.size() - done);
    // An interrupted write is repeated, and a partial one continues from the first unwritten byte.
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;  // a full disk loses the line, not the run
    done += static_cast<std::size_t>(wrote);
  }
}

void CloseStepLog() {
  std::lock_guard lock(logMutex);
  logFd.Reset();
}

}  // namespace zarvek::installer
