/*
 * Keeps one process-wide settings object behind a mutex; readers and the writer exchange whole
 * values under that lock.
 */
#include "platform/runtime_settings.h"

#include <mutex>
#include <utility>

namespace zarvek::installer::platform {
namespace {

std::mutex& SettingsMutex() {
  static std::mutex mutex;
  return mutex;
}

RuntimeSettings& Settings() {
  static RuntimeSettings settings;
  return settings;
}

}  // namespace

RuntimeSettings GetRuntimeSettings() {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  return Settings();
}

void SetRuntimeSettings(RuntimeSettings settings) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  Settings() = std::move(settings);
}

std::chrono::system_clock::time_point Now() {
  // The clock is copied out first and called after the lock is released, so a clock that reads the
  // settings itself does not deadlock.
  auto clock = GetRuntimeSettings().clock;
  return clock ? clock() : std::chrono::system_clock::now();
}

}  // namespace zarvek::installer::platform
