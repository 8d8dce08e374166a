/*
 * Runs xorriso as a child process in its mkisofs mode to turn a folder into a volume file, and
 * takes exit status 0 as the sole sign of success.
 */
#include "volume_builder.h"

#include <optional>

#include "platform/subprocess.h"

namespace zarvek::testing {

bool BuildHybridVolume(const std::string& sourceFolder, const std::string& volumeName,
                       const std::string& volumePath, std::string& error) {
  using installer::platform::ChildStream;
  installer::platform::SubprocessOptions options;
  options.argv = {"/usr/bin/xorriso", "-as", "mkisofs", "-quiet", "-hfsplus",
                  "-R", "-V", volumeName, "-o", volumePath, sourceFolder};
  // xorriso prints a banner on standard error even when quiet.
  options.input = ChildStream::kInherit;
  options.output = ChildStream::kNull;
  options.errors = ChildStream::kNull;
  // Start's own message lands here and is dropped; the caller gets a fixed text instead.
  std::string ignored;
  std::optional<installer::platform::Subprocess> xorriso =
      installer::platform::Subprocess::Start(options, ignored);
  if (!xorriso) {
    error = "cannot start xorriso";
    return false;
  }
  // The exit status is read after the child has been reaped.
  xorriso->Reap();
  if (xorriso->exitCode() != 0) {
    error = "xorriso failed for " + sourceFolder;
    return false;
  }
  return true;
}

}  // namespace zarvek::testing
