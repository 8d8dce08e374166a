#pragma once

// Bounds on what an attach writes. An image declares the sizes of its
// partitions and files, and zero or ignored chunks cost a few bytes of chunk
// table whatever they declare, so a tiny image can ask for gigabytes. Before
// 7-Zip extracts anything, the sizes the listing declares are checked against
// the image's own size and the free space where they would be written.

#include <cstdint>
#include <string>

#include "seven_zip.h"

namespace zarvek::tools {

// An image may expand to kMaxExpansionRatio times its own size, or to
// kMinExpansionAllowance when that is more (small images with empty space).
inline constexpr uint64_t kMaxExpansionRatio = 1024;
inline constexpr uint64_t kMinExpansionAllowance = 64ull << 20;

// The bytes an extraction of `listing` writes: the sizes of its entries,
// streams included.
uint64_t DeclaredBytes(const ImageListing& listing);

// False, with the reason, when `declared` bytes exceed what an image of
// `imageBytes` may expand to, or the space free in `folder` (statvfs).
bool CheckExpansion(uint64_t declared, uint64_t imageBytes, const std::string& folder,
                    std::string& error);

}  // namespace zarvek::tools
