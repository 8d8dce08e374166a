/*
 * Splits the name at its last dot, so earlier dots stay in the base, and has the bundle find the
 * path; a name without a dot is looked up with an empty extension.
 */
#include "app/skin_images.h"

#include <QString>

namespace zarvek::installer {

QImage skinImageNamed(const std::optional<platform::Bundle>& bundle, const std::string& name) {
  if (!bundle) return QImage();
  const std::size_t dot = name.rfind('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  const std::optional<std::string> path =
      bundle->pathForResource(base, extension, kSkinSubdirectory);
  if (!path) return QImage();
  return QImage(QString::fromStdString(*path));
}

}  // namespace zarvek::installer
