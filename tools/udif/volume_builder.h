#pragma once

#include <string>

namespace zarvek::testing {

// Builds an ISO 9660 volume with Rock Ridge names and an HFS+ view of the
// same files (xorriso -hfsplus) from `sourceFolder`.
bool BuildHybridVolume(const std::string& sourceFolder, const std::string& volumeName,
                       const std::string& volumePath, std::string& error);

}  // namespace zarvek::testing
