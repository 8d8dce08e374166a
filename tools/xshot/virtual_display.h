#pragma once

// A virtual X display (Xvfb) for the end-to-end test and the start-up
// benchmark; scripts/run starts its own from the shell.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/subprocess.h"

namespace zarvek::testing {

class VirtualDisplay {
 public:
  // Starts Xvfb from PATH on a display number it picks itself (-displayfd),
  // no TCP, `screens` screens of `screen` ("WxHxDEPTH"), black root (-br), no reset
  // when the last client leaves. Returns once the server accepts clients, or
  // nullptr with an English text in error (no Xvfb, start failed, no display
  // number within 30 s). The server gets SIGTERM if the thread that started
  // it ends first. Its standard error goes to logPath (empty: /dev/null).
  static std::unique_ptr<VirtualDisplay> Start(std::string& error,
                                               const std::string& screen = "1280x800x24",
                                               const std::string& logPath = "",
                                               int screens = 1);
  // Stops the server: SIGTERM, then SIGKILL after 10 s; reaps it.
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N", the value for $DISPLAY.
  const std::string& name() const { return name_; }

  // Whether an Xvfb executable is on PATH.
  static bool Available();

 private:
  VirtualDisplay() = default;

  std::optional<installer::platform::Subprocess> server_;
  std::string name_;
};

}  // namespace zarvek::testing
