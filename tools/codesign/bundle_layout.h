#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zarvek::tools::codesign {

namespace fs = std::filesystem;

// Where a bundle keeps its seal: <content root>/_CodeSignature, the content
// root being Contents/ (applications), the real folder that Versions/Current
// names (versioned frameworks, only when it stays inside the bundle), or the
// bundle folder itself (shallow bundles).
fs::path SignatureFolder(const fs::path& bundle);

// The Info.plist that describes the bundle, or an empty path.
fs::path InfoPlistOf(const fs::path& bundle);

// Folders below bundle that are bundles of their own (.app, .framework,
// .bundle, .appex, .xpc, .plugin, ...), deepest first so that inner code is
// sealed before the code that contains it. Links are not followed.
std::vector<fs::path> NestedBundles(const fs::path& bundle);

}  // namespace zarvek::tools::codesign
