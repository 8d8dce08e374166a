#pragma once

// Reads the catalog of an HFS+ volume to learn where its hard links point.
// 7-Zip extracts an HFS+ hard link as an empty file and the shared content
// as "[HFS+ Private Data]/iNode<N>" without saying which link goes with
// which node; the catalog record of each link holds N.

#include <cstdint>
#include <string>
#include <vector>

namespace zarvek::tools {

struct HfsHardLink {
  std::string path;  // below the volume root, named the way 7-Zip names it
  uint32_t node = 0; // the N of "iNode<N>"
};

// Reads the raw volume (starting at its first byte) from `fd`, a pipe, up to
// the end of the catalog file, and lists every file hard link. Fails on a
// volume that is not HFS+ or whose catalog needs the extents overflow file.
bool ReadHfsHardLinks(int fd, std::vector<HfsHardLink>& links, std::string& error);

}  // namespace zarvek::tools
