/*
 * Starts a private D-Bus session with an accessibility bus, connects libatspi to it and flattens
 * the accessible objects of one process into a list. A PrivateAccessibilityBus has to be started
 * first, since ConnectToAccessibilityBus copies its addresses into the test's own environment, and
 * ReadApplicationTree relies on that connection. The connection belongs to the whole test process,
 * while the two child processes belong to the bus object and end with it.
 */
#include "a11y_atspi_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atspi/atspi.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace zarvek::testing {
namespace {

constexpr char kLauncher[] = "/usr/libexec/at-spi-bus-launcher";
// Beyond this the objects are not the window's.
constexpr int kMaxDepth = 12;

// Polls `ready` every 20 ms for up to 10 s: a part of the session is up.
template <typename Ready>
bool WaitUntil(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// libatspi hands over strings that the caller must free. A null, as after a failed call, becomes
// an empty string.
std::string Take(gchar* text) {
  std::string result = text != nullptr ? text : "";
  g_free(text);
  return result;
}

// Adds the object before its children, which gives the depth-first order. The application is depth
// 0, so objects down to depth 12 are recorded. The caller keeps its reference to object.
void Collect(AtspiAccessible* object, int depth, std::vector<AccessibleNode>& nodes) {
  if (object == nullptr || depth > kMaxDepth) return;
  AccessibleNode node;
  node.role = Take(atspi_accessible_get_role_name(object, nullptr));
  node.name = Take(atspi_accessible_get_name(object, nullptr));
  node.description = Take(atspi_accessible_get_description(object, nullptr));
  // An object without this interface gives null, and node.text stays unset, which differs from an
  // empty text. The value fields below work the same way.
  if (AtspiText* text = atspi_accessible_get_text_iface(object)) {
    const gint count = atspi_text_get_character_count(text, nullptr);
    node.text = Take(atspi_text_get_text(text, 0, count, nullptr));
    g_object_unref(text);
  }
  if (AtspiValue* value = atspi_accessible_get_value_iface(object)) {
    node.value = atspi_value_get_current_value(value, nullptr);
    node.minimum = atspi_value_get_minimum_value(value, nullptr);
    node.maximum = atspi_value_get_maximum_value(value, nullptr);
    g_object_unref(value);
  }
  if (AtspiStateSet* states = atspi_accessible_get_state_set(object)) {
    node.focusable = atspi_state_set_contains(states, ATSPI_STATE_FOCUSABLE);
    node.focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    node.showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    g_object_unref(states);
  }
  nodes.push_back(node);
  const gint children = atspi_accessible_get_child_count(object, nullptr);
  for (gint i = 0; i < children; ++i) {
    // The tree can change after the children were counted, so a child may be null. Collect ignores
    // that, but g_object_unref must not be given it.
    AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, nullptr);
    Collect(child, depth + 1, nodes);
    if (child != nullptr) g_object_unref(child);
  }
}

}  // namespace

std::unique_ptr<PrivateAccessibilityBus> PrivateAccessibilityBus::Start(
    const std::string& display, std::string& error) {
  if (::access(kLauncher, X_OK) != 0) {
    error = std::string(kLauncher) + " is missing (at-spi2-core, scripts/setup)";
    return nullptr;
  }
  std::unique_ptr<PrivateAccessibilityBus> bus(new PrivateAccessibilityBus());
  // Environment() reads display_, address_ and dir_, so these must be set before the first child
  // starts.
  bus->display_ = display;
  const std::string socket = bus->dir_ / "bus";
  bus->address_ = "unix:path=" + socket;
  // The XDG rules want the runtime folder open to its owner alone, hence mode 0700.
  std::filesystem::create_directories(bus->dir_ / "runtime");
  ::chmod((bus->dir_ / "runtime").c_str(), 0700);

  bus->daemon_ = ChildProcess::Start(
      {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus->address_},
      bus->Environment(), bus->dir_ / "dbus.log", error);
  if (!bus->daemon_) return nullptr;
  // The launcher connects to this socket, so it must exist before the launcher starts.
  if (!WaitUntil([&] { return std::filesystem::exists(socket); })) {
    error = "dbus-daemon did not open " + socket;
    return nullptr;
  }
  // The launcher owns org.a11y.Bus on the session and starts the
  // accessibility bus at once.
  bus->launcher_ = ChildProcess::Start({kLauncher, "--launch-immediately"}, bus->Environment(),
                                       bus->dir_ / "launcher.log", error);
  if (!bus->launcher_) return nullptr;
  return bus;
}

PrivateAccessibilityBus::~PrivateAccessibilityBus() {
  // The launcher ends the accessibility bus it started when it is asked to
  // go; SIGKILL (the child's end) would leave that bus behind.
  if (launcher_ && launcher_->Running()) {
    ::kill(launcher_->pid(), SIGTERM);
    launcher_->Wait(10000);
  }
  // The launcher is a client of the daemon's session, so it goes first.
  launcher_.reset();
  daemon_.reset();
}

std::vector<std::string> PrivateAccessibilityBus::Environment() const {
  return EnvironmentWith({"DBUS_SESSION_BUS_ADDRESS=" + address_, "DISPLAY=" + display_,
                          "XDG_RUNTIME_DIR=" + (dir_ / "runtime"), "AT_SPI_BUS_ADDRESS",
                          "WAYLAND_DISPLAY", "NO_AT_BRIDGE"});
}

bool ConnectToAccessibilityBus(const PrivateAccessibilityBus& bus) {
  // The session libatspi has joined. It stays empty after a failure, so a later call tries again.
  static std::string connected;
  if (!connected.empty()) return connected == bus.sessionAddress();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.sessionAddress().c_str(), 1);
  for (const std::string& entry : bus.Environment()) {
    // The position is used only after a prefix that includes '=' has matched, so it is valid
    // there.
    const std::size_t equals = entry.find('=');
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("XDG_RUNTIME_DIR=", 0) == 0) {
      ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
  }
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  // The environment must be complete by now, because libatspi finds the bus through it. A result
  // of 1 means already initialised, so only higher values are errors.
  if (atspi_init() > 1) return false;
  connected = bus.sessionAddress();
  return true;
}

std::vector<AccessibleNode> ReadApplicationTree(pid_t pid) {
  std::vector<AccessibleNode> nodes;
  // Take in what the bus has sent (new applications, changes) and read
  // afresh rather than from libatspi's cache.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (desktop == nullptr) return nodes;
  atspi_accessible_clear_cache(desktop);
  const gint count = atspi_accessible_get_child_count(desktop, nullptr);
  // Stops at the first application of this process that yields nodes.
  for (gint i = 0; i < count && nodes.empty(); ++i) {
    AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (application == nullptr) continue;
    if (static_cast<pid_t>(atspi_accessible_get_process_id(application, nullptr)) == pid) {
      // Has to precede Collect, so that its reads go to the application itself.
      atspi_accessible_set_cache_mask(application, ATSPI_CACHE_NONE);
      Collect(application, 0, nodes);
    }
    g_object_unref(application);
  }
  g_object_unref(desktop);
  return nodes;
}

}  // namespace zarvek::testing
