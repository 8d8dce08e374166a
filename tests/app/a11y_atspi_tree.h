#pragma once

// What a screen reader sees of a process: the AT-SPI tree of its
// application on the accessibility bus of a private D-Bus session, read
// with libatspi, and that session itself.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace zarvek::testing {

// A D-Bus session of the test's own (dbus-daemon on a socket in a fresh
// folder) with its own accessibility bus (at-spi-bus-launcher, which starts
// the bus and its registry). Both are ended when the object goes, the
// launcher first (it ends its bus). The X display is where the launcher
// publishes the bus address; it must be the test's own too.
class PrivateAccessibilityBus {
 public:
  // nullptr with an English text in error when a part is missing or does
  // not come up.
  static std::unique_ptr<PrivateAccessibilityBus> Start(const std::string& display,
                                                        std::string& error);
  ~PrivateAccessibilityBus();

  // "NAME=value" entries for a client of this session and display.
  std::vector<std::string> Environment() const;
  const std::string& sessionAddress() const { return address_; }

 private:
  PrivateAccessibilityBus() = default;

  TempDir dir_;
  std::string display_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
  std::unique_ptr<ChildProcess> launcher_;
};

// One object of the tree, as AT-SPI gives it.
struct AccessibleNode {
  std::string role;         // AT-SPI's role name: "frame", "push button", ...
  std::string name;
  std::string description;
  std::optional<std::string> text;  // the Text interface's whole text
  std::optional<double> value, minimum, maximum;  // the Value interface
  bool focusable = false;
  bool focused = false;
  bool showing = false;
};

// Connects libatspi to the session of `bus` (once per process: later calls
// must name the same session). False when it cannot.
bool ConnectToAccessibilityBus(const PrivateAccessibilityBus& bus);

// Every object of the application of process pid, depth first; empty while
// the process has not registered with the accessibility bus.
std::vector<AccessibleNode> ReadApplicationTree(pid_t pid);

}  // namespace zarvek::testing
