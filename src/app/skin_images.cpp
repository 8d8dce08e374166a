#include "app/skin_images.h"

#include <QString>

namespace zarvek::installer {
namespace {

// The suffix of the base name that marks a file for device-pixel ratio 2.
constexpr char kTwoXSuffix[] = "@2x";
constexpr qreal kTwoXRatio = 2.0;

struct SkinName {
  std::string base;
  std::string extension;
};

// Split at the last dot: "bg1.RTL.jpg" is base "bg1.RTL", extension "jpg".
SkinName SplitName(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

QImage LoadSkin(const platform::Bundle& bundle, const SkinName& name) {
  const std::optional<std::string> path =
      bundle.pathForResource(name.base, name.extension, kSkinSubdirectory);
  if (!path) return QImage();
  return QImage(QString::fromStdString(*path));
}

}  // namespace

QImage skinImageNamed(const std::optional<platform::Bundle>& bundle, const std::string& name) {
  if (!bundle) return QImage();
  return LoadSkin(*bundle, SplitName(name));
}

QImage skinImageNamed(const std::optional<platform::Bundle>& bundle, const std::string& name,
                      qreal devicePixelRatio) {
  if (!bundle) return QImage();
  const SkinName plain = SplitName(name);
  if (devicePixelRatio > 1.0 && !plain.base.empty()) {
    QImage twoX = LoadSkin(*bundle, {plain.base + kTwoXSuffix, plain.extension});
    if (!twoX.isNull()) {
      twoX.setDevicePixelRatio(kTwoXRatio);
      return twoX;
    }
  }
  return LoadSkin(*bundle, plain);
}

}  // namespace zarvek::installer
