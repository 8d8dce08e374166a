/*
 * Stands in for a window manager on one X screen, so that tests can offer windows with a process
 * id, publish a client list and read back activation requests. The constructor must succeed first,
 * because the other methods use the connection, atoms and screen it sets up. Each of them makes a
 * round trip to the server.
 */
#include "fake_window_manager.h"

#include <cstdlib>

namespace zarvek::testing {
namespace {

// The server handles a connection's requests in order, so once this reply is here, the earlier
// requests have taken effect.
void RoundTrip(xcb_connection_t* connection) {
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

}  // namespace

FakeWindowManager::FakeWindowManager(const std::string& display, int screen)
    : screenNumber_(screen) {
  connection_ = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(connection_)) return;
  xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(connection_, &ewmh_);
  // The replies call frees the cookies, and on failure what init allocated.
  ewmhReady_ = cookies != nullptr && xcb_ewmh_init_atoms_replies(&ewmh_, cookies, nullptr) != 0;
  ok_ = ewmhReady_ && screen < ewmh_.nb_screens;
  if (!ok_) return;
  screen_ = ewmh_.screens[screen];
  // The server grants substructure redirect on a root window to one client at a time, so the
  // checked request fails if a window manager is already running.
  const uint32_t events[] = {XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT |
                             XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
  xcb_generic_error_t* error = xcb_request_check(
      connection_,
      xcb_change_window_attributes_checked(connection_, screen_->root, XCB_CW_EVENT_MASK, events));
  ok_ = error == nullptr;
  std::free(error);
}

FakeWindowManager::~FakeWindowManager() {
  // Wiping is right only after the replies succeeded; on failure the memory is already freed.
  if (ewmhReady_) xcb_ewmh_connection_wipe(&ewmh_);
  xcb_disconnect(connection_);
}

xcb_window_t FakeWindowManager::CreateWindow(std::optional<pid_t> pid) {
  xcb_window_t window = xcb_generate_id(connection_);
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen_->root, 0, 0, 16, 16, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
  if (pid) xcb_ewmh_set_wm_pid(&ewmh_, window, static_cast<uint32_t>(*pid));
  RoundTrip(connection_);
  return window;
}

void FakeWindowManager::SetClientList(std::vector<xcb_window_t> windows) {
  xcb_ewmh_set_client_list(&ewmh_, screenNumber_, static_cast<uint32_t>(windows.size()),
                           windows.data());
  RoundTrip(connection_);
}

std::vector<ActivationRequest> FakeWindowManager::TakeActivationRequests() {
  // The round trip brings in events the server has already sent, so the loop can read the queue
  // without waiting.
  RoundTrip(connection_);
  std::vector<ActivationRequest> requests;
  while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection_)) {
    // The mask drops the top bit, which marks events sent by another client.
    if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
      auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
      if (message->type == ewmh_._NET_ACTIVE_WINDOW && message->format == 32)
        requests.push_back({message->window, message->data.data32[0]});
    }
    std::free(event);
  }
  return requests;
}

}  // namespace zarvek::testing
