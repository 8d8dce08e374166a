#pragma once

#include <string>
#include <vector>

namespace zarvek::tools {

struct AttachedVolume {
  std::string mountPoint;
  std::string contentHint;  // "Apple_HFS", "ISO9660"...
  std::string volumeKind;   // "hfs", "cd9660"...
};

// "Mounts" a disk image read from `image` by extracting each of its file
// systems with 7-Zip into a fresh folder of the volumes folder, mended to
// look like the mounted volume. Fails, with 7-Zip's message where it has
// one, for images it cannot read (encrypted, damaged, not a disk image) and
// leaves nothing behind then.
bool AttachImage(const std::string& image, std::vector<AttachedVolume>& volumes,
                 std::string& error);

// The property list "hdiutil attach -plist" prints (XML, written by the
// property-list library): one system entity per volume, each with its
// mount-point.
std::string AttachPlist(const std::vector<AttachedVolume>& volumes);

}  // namespace zarvek::tools
