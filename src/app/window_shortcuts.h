#pragma once

#include <functional>

class QWidget;

namespace zarvek::installer {

// What the installer window's keys do.
struct WindowKeyActions {
  std::function<void()> close;     // Escape, Ctrl+W: as the close button
  std::function<void()> minimize;  // Ctrl+M
  std::function<void()> quit;      // Ctrl+Q
};

// Binds the keys to the actions while `window` (a top-level widget) is the
// active window, whichever of its widgets has the focus; they do nothing
// while a modal alert is up. The shortcuts are children of the window.
// Main thread.
void InstallWindowShortcuts(QWidget& window, const WindowKeyActions& actions);

}  // namespace zarvek::installer
