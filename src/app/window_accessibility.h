#pragma once

class QWidget;

namespace zarvek::installer {

// Makes assistive technology take `window`, a top-level widget without a
// class of its own in Qt's accessibility, for a window: role Window (a
// "frame" on AT-SPI), named by its title, rather than a nameless container.
// Installs one accessibility factory for the process the first time it is
// called; it answers only for widgets passed here, and forgets each when it
// is destroyed. Main thread.
void ExposeAsAccessibleWindow(QWidget& window);

}  // namespace zarvek::installer
