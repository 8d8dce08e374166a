// Test helper: one CopyAppBundle run in a process of its own, as an
// installer makes it.
//
//   zarvek_copy_bundle_probe TEMP_DIR TOOL_DIR SOURCE TARGET [STOP]
//
// TEMP_DIR and TOOL_DIR become the runtime settings' tempDir and toolDir.
// STOP makes the process kill itself (SIGKILL) in the middle of the swap, as
// a person or the system would kill the installer there:
//   at-swap          at the swap's first rename, the copy complete
//   between-renames  on a file system without the exchange (the renames are
//                    answered as there), after the old bundle was moved aside
// Exit status 0 when the copy is in place, else 1 with the error on standard
// error; 2 for a usage error.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "install/bundle_steps.h"
#include "platform/runtime_settings.h"

namespace {

using zarvek::installer::RenameCall;

int SystemRename(const std::string& from, const std::string& to, unsigned int flags) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
}

RenameCall KilledAtSwap() {
  return [](const std::string&, const std::string&, unsigned int) {
    ::raise(SIGKILL);
    return -1;
  };
}

RenameCall KilledBetweenRenames() {
  return [plain = 0](const std::string& from, const std::string& to,
                     unsigned int flags) mutable {
    if (flags != 0) {
      errno = EINVAL;
      return -1;
    }
    if (++plain == 2) ::raise(SIGKILL);
    return SystemRename(from, to, 0);
  };
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zarvek::installer;
  const std::string stop = argc == 6 ? argv[5] : "";
  if ((argc != 5 && argc != 6) || (argc == 6 && stop != "at-swap" && stop != "between-renames")) {
    std::fprintf(stderr, "usage: %s TEMP_DIR TOOL_DIR SOURCE TARGET [at-swap|between-renames]\n",
                 argv[0]);
    return 2;
  }
  platform::RuntimeSettings settings = platform::GetRuntimeSettings();
  settings.tempDir = argv[1];
  settings.toolDir = argv[2];
  platform::SetRuntimeSettings(settings);
  CopySteps steps;
  if (stop == "at-swap") steps.rename = KilledAtSwap();
  if (stop == "between-renames") steps.rename = KilledBetweenRenames();
  bool placed = false;
  std::string error;
  if (CopyAppBundle(argv[3], argv[4], steps, placed, error)) return 0;
  std::fprintf(stderr, "%s\n", error.c_str());
  return 1;
}
