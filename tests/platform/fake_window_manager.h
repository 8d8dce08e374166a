#pragma once

// A stand-in for the window manager that no test machine runs, for the
// activation tests (their display is the shared test kit's VirtualDisplay).

#include <sys/types.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarvek::testing {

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
