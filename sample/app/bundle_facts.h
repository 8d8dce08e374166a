#pragma once

#include <string>

namespace zarvek::sample {

// What the running program's own bundle says about it, from its Info.plist.
// A value that is absent (or the whole bundle, for an executable outside
// one) is empty text.
struct BundleFacts {
  std::string bundlePath;
  std::string identifier;  // CFBundleIdentifier
  std::string version;     // CFBundleShortVersionString
  std::string channel;     // ZarvekChannel, stamped by the installer
};

// Reads the facts of the bundle holding the running executable. False when
// the executable does not lie in a bundle's Contents/MacOS.
bool ReadOwnBundleFacts(BundleFacts& facts);

}  // namespace zarvek::sample
