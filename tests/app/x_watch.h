#pragma once

// An observer, for the start-up tests, of what the installer processes do on
// a virtual display (VirtualDisplay of tools/xshot): which top-level windows
// they map and which windows they ask to have brought forward.

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zarvek::testing {

// Watches the root window of screen 0 on its own connection, as a window
// manager would see it: every top-level window that is mapped (with its size
// and, when it still exists as the map is read, its _NET_WM_PID, window type
// and title) and every EWMH
// _NET_ACTIVE_WINDOW request. It also publishes _NET_CLIENT_LIST, which is
// how a window manager tells others which windows it manages.
class RootWatcher {
 public:
  struct Mapped {
    xcb_window_t window = XCB_NONE;
    // Size when mapped, from the creation and configuration events (known
    // even when the window is gone by the time the map is read).
    int width = 0;
    int height = 0;
    std::uint32_t pid = 0;  // 0: gone or without _NET_WM_PID by the time it was read
    bool dialog = false;    // _NET_WM_WINDOW_TYPE_DIALOG
    std::string title;      // _NET_WM_NAME
  };

  explicit RootWatcher(const std::string& display);
  ~RootWatcher();
  RootWatcher(const RootWatcher&) = delete;
  RootWatcher& operator=(const RootWatcher&) = delete;

  bool ok() const { return ok_; }
  // Takes in what the server has delivered, waiting up to timeoutMs for it.
  void Pump(int timeoutMs);
  // Pumps until done() or the time is up; false on time-out.
  bool WaitFor(const std::function<bool()>& done, int timeoutMs);

  void SetClientList(const std::vector<xcb_window_t>& windows);
  // The WM_DELETE_WINDOW request a window manager sends for its close button.
  void RequestClose(xcb_window_t window);

  std::vector<Mapped> mapped;                    // in order of arrival
  std::vector<xcb_window_t> activationRequests;  // in order of arrival

 private:
  void Handle(xcb_generic_event_t* event);
  Mapped Describe(xcb_window_t window);
  xcb_atom_t Atom(const char* name);

  std::map<xcb_window_t, std::pair<int, int>> sizes_;
  xcb_connection_t* connection_ = nullptr;
  xcb_ewmh_connection_t ewmh_{};
  xcb_window_t root_ = XCB_NONE;
  bool ewmhReady_ = false;
  bool ok_ = false;
};

}  // namespace zarvek::testing
