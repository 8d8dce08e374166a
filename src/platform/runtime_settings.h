#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace zarvek::installer::platform {

// Process-wide settings that deployments and tests may change: the one seam
// for endpoints' trust, the clock, the tool folder, the temporary folder and
// the target application's default identifier.
// Empty values mean "the platform default".
struct RuntimeSettings {
  // CA bundle for every TLS transfer (CURLOPT_CAINFO). Empty: the system's.
  std::string caFile;
  // Folder holding ditto, hdiutil, xattr, codesign and PlistBuddy stand-ins,
  // used when the installer does not run from a bundle with its own tools
  // (platform/tool_paths.h). Empty: the build's tool folder.
  std::string toolDir;
  // Replaces the user's temporary directory. Empty: $TMPDIR or the default.
  std::string tempDir;
  // Folder holding the per-user fallback temporary directory
  // <perUserTempRoot>/zarvek-<uid>, used when neither tempDir nor $TMPDIR
  // names one (platform/temp_dir.h). Empty: /tmp.
  std::string perUserTempRoot;
  // False in runs without a window: nothing in the process connects to a
  // display server (bringing another process's windows forward is skipped).
  bool connectToDisplay = true;
  // Wall clock. Empty: std::chrono::system_clock::now.
  std::function<std::chrono::system_clock::time_point()> clock;
  // The target application's identifier when no installation names one
  // (the copies a fresh install looks for). Empty: the product's own.
  std::string defaultTargetIdentifier;
};

// Thread-safe: both take a lock; readers get a copy, so a worker keeps the
// settings it started with even if a test changes them meanwhile.
RuntimeSettings GetRuntimeSettings();
void SetRuntimeSettings(RuntimeSettings settings);

// The clock of the current settings.
std::chrono::system_clock::time_point Now();

}  // namespace zarvek::installer::platform
