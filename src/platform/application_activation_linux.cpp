// RunningApplication::activateWithOptions: EWMH activation requests through
// XCB on the display named by $DISPLAY.
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/running_application.h"
#include "platform/runtime_settings.h"

namespace zarvek::installer::platform {
namespace {

// The longest a display server may take to handle the requests.
constexpr std::chrono::seconds kActivationWait{2};

struct XcbDisconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
// One connection per request, closed on every path.
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

// The EWMH atoms and screens of one connection; released on every path.
class EwmhAtoms {
 public:
  explicit EwmhAtoms(xcb_connection_t* connection) {
    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(connection, &ewmh_);
    // The replies call frees the cookies, and on failure what init allocated.
    ready_ = cookies != nullptr && xcb_ewmh_init_atoms_replies(&ewmh_, cookies, nullptr) != 0;
  }
  ~EwmhAtoms() {
    if (ready_) xcb_ewmh_connection_wipe(&ewmh_);
  }
  EwmhAtoms(const EwmhAtoms&) = delete;
  EwmhAtoms& operator=(const EwmhAtoms&) = delete;

  bool ready() const { return ready_; }
  xcb_ewmh_connection_t* get() { return &ewmh_; }

 private:
  xcb_ewmh_connection_t ewmh_{};
  bool ready_ = false;
};

struct ClientWindow {
  int screen = 0;
  xcb_window_t window = XCB_NONE;
};

// The windows of _NET_CLIENT_LIST on every screen, in list order; a screen
// without the property (no EWMH window manager) contributes none.
std::vector<ClientWindow> ListClientWindows(EwmhAtoms& atoms) {
  xcb_ewmh_connection_t* ewmh = atoms.get();
  std::vector<xcb_get_property_cookie_t> cookies;
  for (int screen = 0; screen < ewmh->nb_screens; ++screen)
    cookies.push_back(xcb_ewmh_get_client_list(ewmh, screen));
  std::vector<ClientWindow> windows;
  for (int screen = 0; screen < ewmh->nb_screens; ++screen) {
    xcb_ewmh_get_windows_reply_t list{};
    if (!xcb_ewmh_get_client_list_reply(ewmh, cookies[screen], &list, nullptr)) continue;
    for (uint32_t i = 0; i < list.windows_len; ++i) windows.push_back({screen, list.windows[i]});
    xcb_ewmh_get_windows_reply_wipe(&list);
  }
  return windows;
}

// Of the given windows, those whose _NET_WM_PID is pid, in the same order.
// A window destroyed meanwhile simply has no such property any more.
std::vector<ClientWindow> WindowsOfProcess(EwmhAtoms& atoms, const std::vector<ClientWindow>& all,
                                           pid_t pid) {
  xcb_ewmh_connection_t* ewmh = atoms.get();
  std::vector<xcb_get_property_cookie_t> cookies;
  for (const ClientWindow& client : all)
    cookies.push_back(xcb_ewmh_get_wm_pid(ewmh, client.window));
  std::vector<ClientWindow> matching;
  for (std::size_t i = 0; i < all.size(); ++i) {
    uint32_t windowPid = 0;
    if (xcb_ewmh_get_wm_pid_reply(ewmh, cookies[i], &windowPid, nullptr) &&
        windowPid == static_cast<uint32_t>(pid))
      matching.push_back(all[i]);
  }
  return matching;
}

// Waits until the server has handled every request sent so far.
void RoundTrip(xcb_connection_t* connection) {
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

// The requests themselves, on the calling thread; may block as long as the
// server does.
bool ActivateOnDisplay(const std::string& display, pid_t pid, unsigned options) {
  XcbConnection connection(xcb_connect(display.c_str(), nullptr));
  if (xcb_connection_has_error(connection.get())) return true;
  EwmhAtoms atoms(connection.get());
  if (!atoms.ready()) return true;

  std::vector<ClientWindow> windows = WindowsOfProcess(atoms, ListClientWindows(atoms), pid);
  if (windows.empty()) return false;
  if ((options & kActivateAllWindows) == 0) windows.resize(1);
  for (const ClientWindow& client : windows)
    xcb_ewmh_request_change_active_window(atoms.get(), client.screen, client.window,
                                          XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER, XCB_CURRENT_TIME,
                                          XCB_NONE);
  RoundTrip(connection.get());
  return xcb_connection_has_error(connection.get()) == 0;
}

}  // namespace

bool RunningApplication::activateWithOptions(unsigned options) const {
  if (!GetRuntimeSettings().connectToDisplay) return true;
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return true;
  // A server that takes the connection and never answers must not hold the
  // installer: the requests run on a thread of their own, waited for at most
  // kActivationWait. Past that the thread is left to end (or hang) alone; it
  // owns everything it uses.
  auto finished = std::make_shared<std::promise<bool>>();
  std::future<bool> result = finished->get_future();
  std::thread([finished, display = std::string(display), pid = pid_, options] {
    finished->set_value(ActivateOnDisplay(display, pid, options));
  }).detach();
  if (result.wait_for(kActivationWait) != std::future_status::ready) return true;
  return result.get();
}

}  // namespace zarvek::installer::platform
