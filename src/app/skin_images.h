#pragma once

#include <QImage>

#include <optional>
#include <string>

#include "platform/bundle.h"

namespace zarvek::installer {

// The bundle's resource folder that holds the window's skin images.
inline constexpr char kSkinSubdirectory[] = "inskinV2/MainWnd";

// The skin image `name` ("bg1.RTL.jpg": base "bg1.RTL", extension "jpg")
// from the bundle's skin folder. A null image when there is no bundle, no
// such file, or the file holds no readable image. Any thread.
QImage skinImageNamed(const std::optional<platform::Bundle>& bundle, const std::string& name);

}  // namespace zarvek::installer
