/*
 * Records what happens under the root window of a display, over an XCB connection of its own. The
 * constructor connects, loads the EWMH atoms and selects the root's substructure events; ok_ turns
 * true only when all three worked, and Pump does nothing without it. Pump hands each event to
 * Handle, which keeps sizes_ current from create and configure events and, on a map, joins that
 * size with the properties Describe asks the server for. WaitFor repeats Pump until its condition
 * holds.
 */
#include "x_watch.h"

#include <poll.h>

#include <QElapsedTimer>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>

namespace zarvek::testing {
namespace {

// XCB hands out replies and errors from malloc, so they have to go back through free, not delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

}  // namespace

RootWatcher::RootWatcher(const std::string& display) {
  int screenNumber = 0;
  connection_ = xcb_connect(display.c_str(), &screenNumber);
  // xcb_connect returns an object even on failure, so connection_ is kept and the destructor still
  // disconnects it.
  if (xcb_connection_has_error(connection_)) return;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  root_ = screen->root;
  xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(connection_, &ewmh_);
  ewmhReady_ = cookies != nullptr && xcb_ewmh_init_atoms_replies(&ewmh_, cookies, nullptr) != 0;
  if (!ewmhReady_) return;
  // Maps of the root's children and client messages sent to the root.
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  // The checked request waits for the server's answer, so the event selection is in force once the
  // constructor returns and windows created afterwards are not missed.
  XcbReply<xcb_generic_error_t> error(xcb_request_check(
      connection_, xcb_change_window_attributes_checked(connection_, root_, XCB_CW_EVENT_MASK,
                                                        &mask)));
  ok_ = error == nullptr;
}

RootWatcher::~RootWatcher() {
  if (ewmhReady_) xcb_ewmh_connection_wipe(&ewmh_);
  if (connection_ != nullptr) xcb_disconnect(connection_);
}

xcb_atom_t RootWatcher::Atom(const char* name) {
  // The 0 (only_if_exists off) makes the server create an unknown name, so XCB_ATOM_NONE comes
  // back only when the request itself failed.
  XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

RootWatcher::Mapped RootWatcher::Describe(xcb_window_t window) {
  Mapped mapped;
  mapped.window = window;
  uint32_t pid = 0;
  // Each property is a round trip, and the window may be destroyed in between. A failed reply then
  // leaves that field at its default and the others are still tried.
  if (xcb_ewmh_get_wm_pid_reply(&ewmh_, xcb_ewmh_get_wm_pid(&ewmh_, window), &pid, nullptr)) {
    mapped.pid = pid;
  }
  xcb_ewmh_get_atoms_reply_t types{};
  if (xcb_ewmh_get_wm_window_type_reply(&ewmh_, xcb_ewmh_get_wm_window_type(&ewmh_, window),
                                        &types, nullptr)) {
    for (uint32_t i = 0; i < types.atoms_len; ++i) {
      // The property is a list of types, so a dialog entry counts at any position.
      if (types.atoms[i] == ewmh_._NET_WM_WINDOW_TYPE_DIALOG) mapped.dialog = true;
    }
    xcb_ewmh_get_atoms_reply_wipe(&types);
  }
  xcb_ewmh_get_utf8_strings_reply_t name{};
  if (xcb_ewmh_get_wm_name_reply(&ewmh_, xcb_ewmh_get_wm_name(&ewmh_, window), &name, nullptr)) {
    // The text comes with a length and no terminating zero, and must be copied before the wipe
    // frees it.
    mapped.title.assign(name.strings, name.strings_len);
    xcb_ewmh_get_utf8_strings_reply_wipe(&name);
  }
  return mapped;
}

void RootWatcher::Handle(xcb_generic_event_t* event) {
  // The top bit marks events sent by another client with SendEvent. An activation request arrives
  // as 33 + 128 = 161 and would match no case with the bit left in.
  switch (event->response_type & ~0x80) {
    case XCB_CREATE_NOTIFY: {
      const auto* create = reinterpret_cast<xcb_create_notify_event_t*>(event);
      sizes_[create->window] = {create->width, create->height};
      break;
    }
    case XCB_CONFIGURE_NOTIFY: {
      const auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
      sizes_[configure->window] = {configure->width, configure->height};
      break;
    }
    case XCB_MAP_NOTIFY: {
      const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
      // Override-redirect windows, such as menus and tooltips, bypass a window manager and are
      // left out.
      if (map->event != root_ || map->override_redirect) break;
      Mapped window = Describe(map->window);
      // A window created before the watch began and not configured since has no entry yet; the
      // lookup adds one of 0 by 0.
      std::tie(window.width, window.height) = sizes_[map->window];
      mapped.push_back(window);
      break;
    }
    case XCB_CLIENT_MESSAGE: {
      const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
      if (message->type == ewmh_._NET_ACTIVE_WINDOW) activationRequests.push_back(message->window);
      break;
    }
    default:
      break;
  }
}

void RootWatcher::Pump(int timeoutMs) {
  if (!ok_) return;
  xcb_flush(connection_);
  pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
  ::poll(&readable, 1, timeoutMs);
  // Describe's round trips can queue further events; this same loop takes those too. Handle keeps
  // no pointer into the event, so it can be freed right after.
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
    Handle(event);
    std::free(event);
  }
}

bool RootWatcher::WaitFor(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  // The condition is tested before the clock, so one that already holds succeeds even with a limit
  // of 0. The limit can be overrun by about one 50 ms wait.
  while (!done()) {
    if (clock.elapsed() >= timeoutMs) return false;
    Pump(50);
  }
  return true;
}

void RootWatcher::SetClientList(const std::vector<xcb_window_t>& windows) {
  xcb_ewmh_set_client_list(&ewmh_, 0, static_cast<uint32_t>(windows.size()),
                           const_cast<xcb_window_t*>(windows.data()));
  // XCB buffers requests; without the flush the new list could stay in this process.
  xcb_flush(connection_);
}

void RootWatcher::RequestClose(xcb_window_t window) {
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = Atom("WM_PROTOCOLS");
  message.data.data32[0] = Atom("WM_DELETE_WINDOW");
  message.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the server delivers the message to the client that created the
  // window, whatever events that client selected.
  xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(connection_);
}

}  // namespace zarvek::testing
