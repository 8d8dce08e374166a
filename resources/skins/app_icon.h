#pragma once

// The installer's icon: the window's and the task bar's.

#include <QImage>

namespace zarvek::skins {

// Side of the icon in pixels; the platform scales it down as it needs.
inline constexpr int kIconSize = 256;

// Paints the icon into a new transparent image of kIconSize x kIconSize: a
// rounded blue tile with a white arrow coming down into a tray.
QImage PaintAppIcon();

}  // namespace zarvek::skins
