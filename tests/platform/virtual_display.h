#pragma once

// A virtual X display for the activation tests, and a stand-in for the
// window manager that no test machine runs.

#include <sys/types.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarvek::testing {

// Xvfb on a display number it picks itself (-displayfd), two screens, no TCP.
// Stopped and reaped when the object goes.
class VirtualDisplay {
 public:
  // The Xvfb program on PATH, or nullopt.
  static std::optional<std::string> FindServer();

  // Starts the server and waits until it accepts clients; the server's own
  // output goes to logPath.
  VirtualDisplay(const std::string& server, const std::string& logPath);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N" once the server runs; empty when it could not be started.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// What a window manager would receive of an EWMH activation request.
struct ActivationRequest {
  xcb_window_t window = XCB_NONE;
  uint32_t source = 0;
};

// Plays the window manager of one screen on its own connection: owns the
// top-level windows, publishes them in _NET_CLIENT_LIST on that screen's
// root, and collects the _NET_ACTIVE_WINDOW requests sent to that root.
class FakeWindowManager {
 public:
  FakeWindowManager(const std::string& display, int screen);
  ~FakeWindowManager();
  FakeWindowManager(const FakeWindowManager&) = delete;
  FakeWindowManager& operator=(const FakeWindowManager&) = delete;

  bool ok() const { return ok_; }
  // A new top-level window; its _NET_WM_PID is pid unless none is given.
  xcb_window_t CreateWindow(std::optional<pid_t> pid);
  void SetClientList(std::vector<xcb_window_t> windows);
  // The requests the server has delivered so far, oldest first. Everything
  // sent to the server before this call is included.
  std::vector<ActivationRequest> TakeActivationRequests();

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_ewmh_connection_t ewmh_{};
  xcb_screen_t* screen_ = nullptr;
  int screenNumber_ = 0;
  bool ewmhReady_ = false;
  bool ok_ = false;
};

}  // namespace zarvek::testing
