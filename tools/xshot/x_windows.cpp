/*
 * Watches and drives the windows of an X display over one XCB connection: finds a process's
 * windows, reads screen pixels, asks windows to close and sends key presses. Queries are answered
 * directly from server replies, while map events and iconify requests arrive as events that Pump
 * reads and Handle stores in maps_ and iconifyRequests_. WatchRoot has to succeed before those two
 * lists can fill, so WaitForFirstPaint depends on it. The wait methods poll against a steady-clock
 * deadline, and painting is judged from captured pixels.
 */
#include "x_windows.h"

#include <poll.h>

#include <QImageWriter>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace zarvek::testing {
namespace {

constexpr std::uint32_t kReturnKeysym = 0xff0d;  // XK_Return
constexpr std::uint32_t kIconicState = 3;         // ICCCM WM_STATE IconicState
constexpr std::uint32_t kNetWmStateRemove = 0;
// The pause between looks in WaitForPainted, and the longest single wait for events in WaitFor.
constexpr int kPollIntervalMs = 20;

// XCB allocates replies, errors and events with malloc and leaves them to the caller, so they need
// free() and not delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// A property that is not set comes back with format 0, so it gives "" just as a failed request
// does.
std::string PropertyText(xcb_get_property_reply_t* reply) {
  if (reply == nullptr || reply->format != 8) return "";
  return std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                     static_cast<std::size_t>(xcb_get_property_value_length(reply)));
}

// Also reads window ids, which are 32-bit values too. The length is in bytes, so an empty property
// fails the test for 4 and gives nullopt.
std::optional<std::uint32_t> PropertyCardinal(xcb_get_property_reply_t* reply) {
  if (reply == nullptr || reply->format != 32 || xcb_get_property_value_length(reply) < 4) {
    return std::nullopt;
  }
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
}

bool HasAtom(xcb_get_property_reply_t* reply, xcb_atom_t atom) {
  if (reply == nullptr || reply->format != 32) return false;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
  const int count = xcb_get_property_value_length(reply) / 4;
  for (int i = 0; i < count; ++i) {
    if (atoms[i] == atom) return true;
  }
  return false;
}

}  // namespace

// xcb_connect returns an object even when it fails, so the error has to be asked for and the
// object released in that case too.
std::unique_ptr<XWindows> XWindows::Open(const std::string& display, std::string& error) {
  int screenNumber = 0;
  xcb_connection_t* connection =
      xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    const char* named = display.empty() ? std::getenv("DISPLAY") : display.c_str();
    error = std::string("cannot connect to X display ") + (named != nullptr ? named : "(unset)");
    return nullptr;
  }
  std::unique_ptr<XWindows> windows(new XWindows());
  // From here the object owns the connection, and a later return of nullptr closes it through the
  // destructor.
  windows->connection_ = connection;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
  // The roots form a list without random access. Display ":1.1" sets screenNumber to 1, which
  // takes one step from the first root.
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  windows->screen_ = it.data;
  if (windows->screen_ == nullptr) {
    error = "the X display has no screen " + std::to_string(screenNumber);
    return nullptr;
  }
  return windows;
}

XWindows::~XWindows() {
  if (connection_ != nullptr) xcb_disconnect(connection_);
}

// In root coordinates. The size is the one the server reported on connecting; XCB does not update
// it when the screen is resized later.
QRect XWindows::screenRect() const {
  return QRect(0, 0, screen_->width_in_pixels, screen_->height_in_pixels);
}

// The first use of a name costs a round trip and later ones come from atoms_. The 0
// (only_if_exists) makes the server create an unknown atom. A failed request is remembered as
// XCB_ATOM_NONE and not tried again.
xcb_atom_t XWindows::Atom(const char* name) {
  const auto known = atoms_.find(name);
  if (known != atoms_.end()) return known->second;
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr));
  const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  atoms_[name] = atom;
  return atom;
}

// 0 when the window has no such property or no longer exists.
std::uint32_t XWindows::WindowPid(xcb_window_t window) {
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      connection_,
      xcb_get_property(connection_, 0, window, Atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1),
      nullptr));
  return PropertyCardinal(reply.get()).value_or(0);
}

// Looks at direct children of the root only, in the server's stacking order from bottom to top. A
// pid of 0 turns the filter off and lists the windows of every process.
std::vector<TopLevelWindow> XWindows::TopLevelWindows(std::uint32_t pid) {
  std::vector<TopLevelWindow> result;
  Reply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(connection_, xcb_query_tree(connection_, screen_->root), nullptr));
  if (!tree) return result;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  // Resolved before the loop, because a first-time Atom call waits for a reply and would break up
  // the batch of requests below.
  const xcb_atom_t pidAtom = Atom("_NET_WM_PID");
  const xcb_atom_t nameAtom = Atom("_NET_WM_NAME");
  const xcb_atom_t typeAtom = Atom("_NET_WM_WINDOW_TYPE");
  const xcb_atom_t dialogAtom = Atom("_NET_WM_WINDOW_TYPE_DIALOG");
  const xcb_atom_t utf8Atom = Atom("UTF8_STRING");

  // Every request first, then every reply: one round trip for all windows.
  struct Pending {
    xcb_get_property_cookie_t pid, name, type, transientFor;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
  };
  std::vector<Pending> pending;
  for (int i = 0; i < count; ++i) {
    const xcb_window_t w = children[i];
    pending.push_back({xcb_get_property(connection_, 0, w, pidAtom, XCB_ATOM_CARDINAL, 0, 1),
                       xcb_get_property(connection_, 0, w, nameAtom, utf8Atom, 0, 1024),
                       xcb_get_property(connection_, 0, w, typeAtom, XCB_ATOM_ATOM, 0, 32),
                       xcb_get_property(connection_, 0, w, XCB_ATOM_WM_TRANSIENT_FOR,
                                        XCB_ATOM_WINDOW, 0, 1),
                       xcb_get_window_attributes(connection_, w),
                       xcb_get_geometry(connection_, w)});
  }
  // All six replies are taken before any test can skip the window; a reply left uncollected would
  // stay queued in the connection. Errors are dropped through the nullptr arguments and show up as
  // null replies.
  for (int i = 0; i < count; ++i) {
    Reply<xcb_get_property_reply_t> pidReply(
        xcb_get_property_reply(connection_, pending[i].pid, nullptr));
    Reply<xcb_get_property_reply_t> nameReply(
        xcb_get_property_reply(connection_, pending[i].name, nullptr));
    Reply<xcb_get_property_reply_t> typeReply(
        xcb_get_property_reply(connection_, pending[i].type, nullptr));
    Reply<xcb_get_property_reply_t> transientReply(
        xcb_get_property_reply(connection_, pending[i].transientFor, nullptr));
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection_, pending[i].attributes, nullptr));
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection_, pending[i].geometry, nullptr));
    if (!attributes || !geometry) continue;  // gone meanwhile
    TopLevelWindow window;
    window.id = children[i];
    window.pid = PropertyCardinal(pidReply.get()).value_or(0);
    if (pid != 0 && window.pid != pid) continue;
    // X reports the outer corner of the border but a size without it. A window at x = 100 with a
    // border of 2 has its content at 102, with the width unchanged.
    window.geometry = QRect(geometry->x + geometry->border_width,
                            geometry->y + geometry->border_width, geometry->width,
                            geometry->height);
    window.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    window.overrideRedirect = attributes->override_redirect != 0;
    // The type property is a list in order of preference; the dialog type counts wherever it
    // stands among the first 32 atoms.
    window.dialog = HasAtom(typeReply.get(), dialogAtom);
    window.title = PropertyText(nameReply.get());
    window.transientFor = PropertyCardinal(transientReply.get()).value_or(XCB_NONE);
    result.push_back(window);
  }
  return result;
}

// Picks the largest visible window that is neither a dialog nor override-redirect (menus,
// tooltips). Of two with equal area the lower one in the stacking order stays, since only a larger
// area replaces it.
std::optional<TopLevelWindow> XWindows::MainWindow(std::uint32_t pid) {
  std::optional<TopLevelWindow> best;
  for (const TopLevelWindow& window : TopLevelWindows(pid)) {
    if (!window.viewable || window.overrideRedirect || window.dialog) continue;
    const long area = static_cast<long>(window.geometry.width()) * window.geometry.height();
    if (!best || area > static_cast<long>(best->geometry.width()) * best->geometry.height()) {
      best = window;
    }
  }
  return best;
}

std::vector<TopLevelWindow> XWindows::Dialogs(std::uint32_t pid) {
  std::vector<TopLevelWindow> dialogs;
  for (const TopLevelWindow& window : TopLevelWindows(pid)) {
    if (window.viewable && window.dialog && !window.overrideRedirect) dialogs.push_back(window);
  }
  return dialogs;
}

// Takes one pixel that is not black in the middle row as proof of painting, so a window whose
// middle row is wholly black counts as unpainted. For y = 100 and height 600 that row is 399. The
// pixels are read from the screen, not from the window's own contents.
bool XWindows::IsPainted(const TopLevelWindow& window) {
  const QRect row(window.geometry.x(), window.geometry.center().y(), window.geometry.width(), 1);
  QImage image;
  std::string error;
  if (!Capture(row, image, error) || image.isNull()) return false;
  const auto* pixels = reinterpret_cast<const std::uint32_t*>(image.constScanLine(0));
  for (int x = 0; x < image.width(); ++x) {
    // The top byte of a pixel holds no colour, so it is masked off before the comparison.
    if ((pixels[x] & 0xffffffu) != 0) return true;
  }
  return false;
}

// Calls found again on each round, so a window that moves or is replaced is looked at where it is
// now. The deadline is tested after the look, so even a timeout of 0 gives one try.
std::optional<TopLevelWindow> XWindows::WaitForPainted(
    const std::function<std::optional<TopLevelWindow>()>& found, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    std::optional<TopLevelWindow> window = found();
    if (window && IsPainted(*window)) return window;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollIntervalMs));
  }
}

// Works in two phases: first it matches the main window with its recorded map event, then it polls
// that one window until it is painted. firstMap is the index in maps_ to start from, so earlier
// maps are ignored. Each event is examined once, so the window's _NET_WM_PID must be set by then.
std::optional<XWindows::FirstPaint> XWindows::WaitForFirstPaint(
    std::uint32_t pid, std::size_t firstMap, std::chrono::steady_clock::time_point deadline) {
  // Maps of pid's windows by window; the main window may be mapped after a
  // smaller one of the same process.
  std::map<xcb_window_t, std::chrono::steady_clock::time_point> mappedAt;
  std::optional<FirstPaint> found;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!found) {
      // This wait of up to 2 ms also paces the loop, since the continue statements below skip the
      // sleep at its end.
      Pump(2);
      for (; firstMap < maps_.size(); ++firstMap) {
        const MapEvent& map = maps_[firstMap];
        // emplace keeps the first time when a window is mapped more than once.
        if (WindowPid(map.window) == pid) mappedAt.emplace(map.window, map.time);
      }
      if (mappedAt.empty()) continue;
      const std::optional<TopLevelWindow> main = MainWindow(pid);
      if (!main) continue;
      const auto at = mappedAt.find(main->id);
      if (at == mappedAt.end()) continue;
      found = FirstPaint{*main, at->second, {}};
    }
    if (IsPainted(found->window)) {
      // Taken after the capture has returned, so it is never earlier than the paint. The short
      // sleep below keeps the delay small, which the longer kPollIntervalMs would not.
      found->painted = std::chrono::steady_clock::now();
      return found;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

// The rectangle is clipped to the screen, so the picture can be smaller than asked for. On failure
// image is left as it was.
bool XWindows::Capture(const QRect& rect, QImage& image, std::string& error) {
  const QRect area = rect.intersected(screenRect());
  if (area.isEmpty()) {
    error = "the rectangle lies outside the screen";
    return false;
  }
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
    error = "the X server's image byte order is not LSB first";
    return false;
  }
  Reply<xcb_generic_error_t> failure;
  xcb_generic_error_t* rawFailure = nullptr;
  Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
      connection_,
      xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root,
                    static_cast<int16_t>(area.x()), static_cast<int16_t>(area.y()),
                    static_cast<uint16_t>(area.width()), static_cast<uint16_t>(area.height()),
                    ~0u),
      &rawFailure));
  failure.reset(rawFailure);
  if (!reply) {
    error = "GetImage failed (X error " + std::to_string(failure ? failure->error_code : 0) + ")";
    return false;
  }
  const int bytes = xcb_get_image_data_length(reply.get());
  // Depth 24 alone does not prove 4 bytes per pixel, so the length is checked too: 100 by 50
  // pixels must give 400 * 50 = 20000 bytes, while packed 3-byte pixels would give 15000.
  const long stride = static_cast<long>(area.width()) * 4;
  if (reply->depth < 24 || bytes != stride * area.height()) {
    error = "the X server's image is not 32 bits per pixel (depth " +
            std::to_string(reply->depth) + ")";
    return false;
  }
  // view only borrows the reply's memory, which is freed on return; copy() gives the caller pixels
  // of its own.
  const QImage view(xcb_get_image_data(reply.get()), area.width(), area.height(),
                    static_cast<qsizetype>(stride), QImage::Format_RGB32);
  image = view.copy();
  return true;
}

// Asks politely by the WM_DELETE_WINDOW protocol, so the program may still show a question or stay
// open. True means the server accepted the event, not that the window has closed; a window that no
// longer exists gives false.
bool XWindows::RequestClose(xcb_window_t window) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = Atom("WM_PROTOCOLS");
  event.data.data32[0] = Atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  Reply<xcb_generic_error_t> failure(xcb_request_check(
      connection_, xcb_send_event_checked(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                          reinterpret_cast<const char*>(&event))));
  return failure == nullptr;
}

// Returns the lowest keycode that carries the keysym in any column, without saying which modifier
// that column needs.
std::optional<xcb_keycode_t> XWindows::KeycodeOf(std::uint32_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  const int first = setup->min_keycode;
  const int count = setup->max_keycode - setup->min_keycode + 1;
  Reply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
      connection_,
      xcb_get_keyboard_mapping(connection_, static_cast<xcb_keycode_t>(first),
                               static_cast<uint8_t>(count)),
      nullptr));
  if (!mapping) return std::nullopt;
  const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
  const int perCode = mapping->keysyms_per_keycode;
  for (int code = 0; code < count; ++code) {
    for (int column = 0; column < perCode; ++column) {
      // The table is flat, one row of perCode entries per keycode. With first = 8 and perCode = 7,
      // keycode 36 is row 28 and starts at index 196.
      if (keysyms[code * perCode + column] == keysym) {
        return static_cast<xcb_keycode_t>(first + code);
      }
    }
  }
  return std::nullopt;
}

// Sends a press and then a release, as a real key would. The events are unchecked, so true only
// means that they were written to the connection, not that a client acted on them.
bool XWindows::PressReturn(xcb_window_t window) {
  const std::optional<xcb_keycode_t> keycode = KeycodeOf(kReturnKeysym);
  if (!keycode) return false;
  for (const uint8_t type : {XCB_KEY_PRESS, XCB_KEY_RELEASE}) {
    xcb_key_press_event_t event{};
    event.response_type = type;
    event.detail = *keycode;
    event.time = XCB_CURRENT_TIME;
    event.root = screen_->root;
    event.event = window;
    event.child = XCB_NONE;
    event.same_screen = 1;
    const uint32_t mask =
        type == XCB_KEY_PRESS ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE;
    // The 1 (propagate) lets the event go up to an ancestor when no client has selected this kind
    // of event on the window itself.
    xcb_send_event(connection_, 1, window, mask, reinterpret_cast<const char*>(&event));
  }
  return xcb_flush(connection_) > 0;
}

bool XWindows::WatchRoot(std::string& error) {
  // Clients send their requests to the window manager to the root with the
  // mask StructureNotify | SubstructureRedirect (Qt's iconify request) or
  // SubstructureNotify | SubstructureRedirect: selecting both notify masks
  // sees either without redirecting anything.
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  // The checked request waits for the server's answer, so the mask is in force on return and
  // windows mapped afterwards are reported.
  Reply<xcb_generic_error_t> failure(xcb_request_check(
      connection_, xcb_change_window_attributes_checked(connection_, screen_->root,
                                                        XCB_CW_EVENT_MASK, &mask)));
  if (failure) {
    error = "cannot listen to the root window (X error " +
            std::to_string(failure->error_code) + ")";
    return false;
  }
  // Resolved now: Handle() must not wait for replies between events.
  Atom("WM_CHANGE_STATE");
  Atom("_NET_WM_STATE");
  Atom("_NET_WM_STATE_HIDDEN");
  return true;
}

void XWindows::Handle(const xcb_generic_event_t* event) {
  // The top bit marks events sent by another client. Client messages arrive that way, as 33 + 128
  // = 161, and would match no case with the bit left in.
  switch (event->response_type & ~0x80) {
    case XCB_MAP_NOTIFY: {
      const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event);
      if (map->event == screen_->root) {
        // The time is when the event is handled here, so it is only as exact as the calls to Pump
        // are frequent.
        maps_.push_back({map->window, std::chrono::steady_clock::now()});
      }
      break;
    }
    case XCB_CLIENT_MESSAGE: {
      const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
      if (message->format != 32) break;
      const std::uint32_t* data = message->data.data32;
      const bool iconicState =
          message->type == Atom("WM_CHANGE_STATE") && data[0] == kIconicState;
      const xcb_atom_t hidden = Atom("_NET_WM_STATE_HIDDEN");
      // One message can change two states, in data[1] and data[2]. Any action but remove counts,
      // so a toggle is taken as a request to hide.
      const bool hiddenState = message->type == Atom("_NET_WM_STATE") &&
                               data[0] != kNetWmStateRemove &&
                               (data[1] == hidden || data[2] == hidden);
      if (iconicState || hiddenState) iconifyRequests_.push_back(message->window);
      break;
    }
    default:
      break;
  }
}

// Handles everything that has arrived and waits at most once, only when nothing was there. XCB's
// own queue is emptied before poll(), because events read in while waiting for a reply no longer
// make the socket readable.
void XWindows::Pump(int timeoutMs) {
  xcb_flush(connection_);
  bool handled = false;
  while (true) {
    std::unique_ptr<xcb_generic_event_t, FreeDeleter> event(xcb_poll_for_event(connection_));
    if (event) {
      Handle(event.get());
      handled = true;
      continue;
    }
    if (handled || timeoutMs <= 0 || xcb_connection_has_error(connection_)) return;
    pollfd entry{xcb_get_file_descriptor(connection_), POLLIN, 0};
    ::poll(&entry, 1, timeoutMs);
    timeoutMs = 0;  // one wait; then only what has arrived
  }
}

// done is tested before the first wait and again after each one, so a timeout of 0 still gives one
// test. Waits are cut into slices, so conditions that no X event announces are noticed too: a
// quiet 45 ms becomes about 20, 20 and 5.
bool XWindows::WaitFor(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    Pump(static_cast<int>(std::min<long>(left.count(), kPollIntervalMs)));
  }
  return true;
}

bool SavePng(const QImage& image, const std::string& path, std::string& error) {
  // The format is fixed here, so the file is a PNG whatever the path's extension says.
  QImageWriter writer(QString::fromStdString(path), "png");
  if (writer.write(image)) return true;
  error = "cannot write " + path + ": " + writer.errorString().toStdString();
  return false;
}

}  // namespace zarvek::testing
