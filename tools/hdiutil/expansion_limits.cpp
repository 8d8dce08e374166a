/*
 * Decides before extraction whether an image's declared contents are acceptable. DeclaredBytes
 * adds up the listing, and CheckExpansion holds the sum against the image's size and then against
 * the free space of the target folder.
 */
#include "expansion_limits.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "tool_cli.h"

namespace zarvek::tools {

uint64_t DeclaredBytes(const ImageListing& listing) {
  uint64_t total = 0;
  for (const ListedEntry& entry : listing.entries) {
    // Saturates instead of wrapping, so huge entry sizes cannot add up to a small total.
    if (entry.size > std::numeric_limits<uint64_t>::max() - total)
      return std::numeric_limits<uint64_t>::max();
    total += entry.size;
  }
  return total;
}

bool CheckExpansion(uint64_t declared, uint64_t imageBytes, const std::string& folder,
                    std::string& error) {
  const uint64_t ratioLimit = imageBytes > std::numeric_limits<uint64_t>::max() / kMaxExpansionRatio
                                  ? std::numeric_limits<uint64_t>::max()
                                  : imageBytes * kMaxExpansionRatio;
  // Small images get the fixed allowance even where the ratio would permit less. A declared size
  // equal to the limit passes.
  const uint64_t allowed = std::max(ratioLimit, kMinExpansionAllowance);
  if (declared > allowed) {
    error = "image declares " + std::to_string(declared) + " bytes, more than the " +
            std::to_string(allowed) + " allowed for an image of " + std::to_string(imageBytes) +
            " bytes";
    return false;
  }
  struct statvfs fs;
  if (statvfs(folder.c_str(), &fs) != 0) {
    error = PathError("cannot read the free space of", folder, errno);
    return false;
  }
  // Blocks are counted in units of f_frsize: 1000 available blocks of 4096 bytes make 4096000
  // bytes. f_bavail leaves out space reserved for privileged users.
  const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (declared > free) {
    error = "image declares " + std::to_string(declared) + " bytes, more than the " +
            std::to_string(free) + " bytes free in " + folder;
    return false;
  }
  return true;
}

}  // namespace zarvek::tools
