#pragma once

#include <QImage>
#include <QtGlobal>

#include <optional>
#include <string>

#include "platform/bundle.h"

namespace zarvek::installer {

// The bundle's resource folder that holds the window's skin images.
inline constexpr char kSkinSubdirectory[] = "inskinV2/MainWnd";

// The skin image `name` ("bg1.RTL.jpg": base "bg1.RTL", extension "jpg")
// from the bundle's skin folder, with device-pixel ratio 1. A null image when
// there is no bundle, no such file, or the file holds no readable image. Any
// thread.
QImage skinImageNamed(const std::optional<platform::Bundle>& bundle, const std::string& name);

// The skin image `name` for a screen of `devicePixelRatio`. Above 1, its
// twin for ratio 2 ("bg1.RTL@2x.jpg", the high-DPI naming) when the bundle
// has a readable one, with the image's device-pixel ratio set to 2 so that
// it paints at the plain file's size in points; otherwise, and at 1 or
// below, the plain file as above (ratio 1). A null image when neither is
// there and readable. Any thread.
QImage skinImageNamed(const std::optional<platform::Bundle>& bundle, const std::string& name,
                      qreal devicePixelRatio);

}  // namespace zarvek::installer
