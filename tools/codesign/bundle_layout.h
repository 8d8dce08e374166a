#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zarvek::tools::codesign {

namespace fs = std::filesystem;

// The folder that holds a bundle's code: Contents/ (applications), the
// version folder that Versions/Current names (versioned frameworks), or the
// bundle folder itself (shallow bundles). It is spelled as bundle followed by
// the path the kernel resolves below it, without links or "..", so reading
// and writing through it acts where the check looked. False with error when
// Versions/Current is a link that does not resolve to a real folder inside
// the bundle's own Versions folder.
bool ContentRoot(const fs::path& bundle, fs::path& root, std::string& error);

// Where a bundle keeps its seal: <content root>/_CodeSignature.
inline fs::path SignatureFolderIn(const fs::path& contentRoot) {
  return contentRoot / "_CodeSignature";
}

// The Info.plist in a content root (a regular file, not a link), or an
// empty path.
fs::path InfoPlistIn(const fs::path& contentRoot);

// Folders below bundle that are bundles of their own (.app, .framework,
// .bundle, .appex, .xpc, .plugin, ...), deepest first so that inner code is
// sealed before the code that contains it. Links are not followed.
std::vector<fs::path> NestedBundles(const fs::path& bundle);

}  // namespace zarvek::tools::codesign
