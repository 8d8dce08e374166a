#pragma once

// What a person (or a window manager) sees of and does to the top-level
// windows of one X display: the windows of a process found by _NET_WM_PID,
// their pixels, close requests and key presses sent to them, and the requests
// that clients send to the root window. One connection; one thread at a time.

#include <xcb/xcb.h>

#include <QImage>
#include <QRect>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarvek::testing {

// A child of the root window as the server sees it at the moment of the query.
struct TopLevelWindow {
  xcb_window_t id = XCB_NONE;
  std::uint32_t pid = 0;          // _NET_WM_PID; 0 when the window has none
  QRect geometry;                 // root coordinates, without the border
  bool viewable = false;          // mapped (the root always is)
  bool overrideRedirect = false;  // menus, tool tips, drag images
  bool dialog = false;            // _NET_WM_WINDOW_TYPE_DIALOG
  std::string title;              // _NET_WM_NAME
  xcb_window_t transientFor = XCB_NONE;  // WM_TRANSIENT_FOR: the window it belongs to
};

class XWindows {
 public:
  // Connects to `display` (":N"; empty: $DISPLAY). nullptr with an English
  // text in error when the server cannot be reached.
  static std::unique_ptr<XWindows> Open(const std::string& display, std::string& error);
  ~XWindows();
  XWindows(const XWindows&) = delete;
  XWindows& operator=(const XWindows&) = delete;

  QRect screenRect() const;

  // Children of the root whose _NET_WM_PID is pid (every child when pid is
  // 0), lowest in the stacking order first. Windows that vanish during the
  // query are left out.
  std::vector<TopLevelWindow> TopLevelWindows(std::uint32_t pid);
  // The process's main window: its largest viewable top-level window that is
  // neither a dialog nor override-redirect.
  std::optional<TopLevelWindow> MainWindow(std::uint32_t pid);
  // Its viewable dialogs (_NET_WM_WINDOW_TYPE_DIALOG), lowest first.
  std::vector<TopLevelWindow> Dialogs(std::uint32_t pid);

  // Whether the window has been drawn: a pixel of its middle row that is not
  // black. Needs a black root (Xvfb -br): an X window that a client has not
  // drawn yet shows what lay beneath it.
  bool IsPainted(const TopLevelWindow& window);

  // Polls every 20 ms until `found` gives a window that is painted, or the
  // time is up (nullopt).
  std::optional<TopLevelWindow> WaitForPainted(
      const std::function<std::optional<TopLevelWindow>()>& found, int timeoutMs);

  // The screen's pixels in rect (root coordinates, clipped to the screen),
  // as RGB32. False with an English text in error when the server's image
  // format is not 32 bits per pixel, least significant byte first.
  bool Capture(const QRect& rect, QImage& image, std::string& error);

  // What a window manager's close button does: a WM_PROTOCOLS client message
  // asking the window's client to WM_DELETE_WINDOW.
  bool RequestClose(xcb_window_t window);
  // A synthetic press and release of the Return key sent to the window
  // (there is no XTEST here); the client's focus decides which of its
  // widgets takes it.
  bool PressReturn(xcb_window_t window);

  // Starts listening to the root: maps of its children and the client
  // messages sent to it, as a window manager would receive them (without
  // taking the window manager's place). False with a text in error.
  bool WatchRoot(std::string& error);
  // Handles what has arrived, waiting up to timeoutMs for the first event.
  void Pump(int timeoutMs);
  // Pumps until done() holds or timeoutMs has passed; false on time-out.
  bool WaitFor(const std::function<bool()>& done, int timeoutMs);

  // Seen by Pump, in order of arrival: every map of a child of the root,
  // with the time Pump read it (window ids are reused once their client has
  // gone), and the windows for which an iconify request reached the root
  // (ICCCM WM_CHANGE_STATE IconicState, or EWMH _NET_WM_STATE adding
  // _NET_WM_STATE_HIDDEN).
  struct MapEvent {
    xcb_window_t window = XCB_NONE;
    std::chrono::steady_clock::time_point time;
  };
  const std::vector<MapEvent>& maps() const { return maps_; }
  const std::vector<xcb_window_t>& iconifyRequests() const { return iconifyRequests_; }

  // _NET_WM_PID of one window; 0 when it has none or is gone.
  std::uint32_t WindowPid(xcb_window_t window);

  // The first appearance of a process's main window, as seen from outside:
  // when Pump read the MapNotify of that window, and the first look that
  // found it painted (IsPainted).
  struct FirstPaint {
    TopLevelWindow window;
    std::chrono::steady_clock::time_point mapped;
    std::chrono::steady_clock::time_point painted;
  };
  // Needs WatchRoot. Looks at maps() from index firstMap on (earlier ones
  // belong to earlier processes) for a map of the main window of pid, then
  // polls it every millisecond until it is painted. nullopt when deadline
  // passes first.
  std::optional<FirstPaint> WaitForFirstPaint(std::uint32_t pid, std::size_t firstMap,
                                              std::chrono::steady_clock::time_point deadline);

 private:
  XWindows() = default;
  xcb_atom_t Atom(const char* name);
  void Handle(const xcb_generic_event_t* event);
  std::optional<xcb_keycode_t> KeycodeOf(std::uint32_t keysym);

  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  std::map<std::string, xcb_atom_t> atoms_;
  std::vector<MapEvent> maps_;
  std::vector<xcb_window_t> iconifyRequests_;
};

// Writes the image as PNG; false with an English text in error.
bool SavePng(const QImage& image, const std::string& path, std::string& error);

}  // namespace zarvek::testing
