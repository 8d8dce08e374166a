#pragma once

// Turns what 7-Zip extracted from a volume into what a mounted volume shows.

#include <string>
#include <vector>

#include "hfs_catalog.h"
#include "seven_zip.h"

namespace zarvek::tools {

// 7-Zip rewrites an absolute link target "/x" as "<output folder>/x"; puts
// the volume's own text back for every link below `volumeRoot`.
bool RestoreAbsoluteLinks(const std::string& volumeRoot, const std::string& outputFolder,
                          std::string& error);

// 7-Zip writes each extended attribute and resource fork as a side file
// "file:name". Moves each listed stream (paths below `outputFolder`) onto its
// file as the attribute of that name (the resource fork as
// com.apple.ResourceFork) and removes the side file. A stream the file
// system cannot hold (too large, a link) is dropped, and so is one whose
// name the platform's files cannot carry (ImportedXattrName): an image
// never sets a capability, an ACL or a trusted attribute.
void ApplySideStreams(const std::string& outputFolder,
                      const std::vector<ListedEntry>& entries);

// Gives each HFS+ hard link (empty after extraction) its content by linking
// it to its node file in "[HFS+ Private Data]".
bool RestoreHardLinks(const std::string& volumeRoot, const std::vector<HfsHardLink>& links,
                      std::string& error);

// True when the volume root holds node files of hard links.
bool HasHardLinkNodes(const std::string& volumeRoot);

// Removes the HFS+ housekeeping entries at the volume root that a mounted
// volume does not show: the journal files, ".fseventsd", "[HFS+ Private
// Data]" and ".HFS+ Private Directory Data".
bool RemoveHousekeeping(const std::string& volumeRoot, std::string& error);

}  // namespace zarvek::tools
