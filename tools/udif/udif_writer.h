#pragma once

// Writes UDIF disk images the way the platform's disk-image tool lays them
// out: a data fork of chunks (zero, raw, zlib or bzip2), an XML property list
// whose resource-fork/blkx entries hold the "mish" chunk tables, and the
// 512-byte "koly" trailer. One partition covers the whole volume, or, with a
// partition map, the volume is the third of four.

#include <cstdint>
#include <string>

namespace zarvek::testing {

enum class UdifCompression { kRaw, kZlib, kBzip2 };

struct UdifOptions {
  UdifCompression compression = UdifCompression::kZlib;
  // The blkx entry's name. 7-Zip first tries the file system named in the
  // parentheses ("Apple_HFS"), then whatever the volume's signature says.
  std::string partitionName = "disk image (ISO9660 : 1)";
  uint32_t chunkSectors = 2048;  // 1 MiB per chunk
  // Lay the disk out as the platform's tool does for a partitioned disk: a
  // driver descriptor map (sector 0) and an Apple partition map (sectors
  // 1-63) before the volume, 10 sectors of free space after it, each its own
  // blkx entry. Every chunk table counts its chunks' offsets from its own
  // data offset, the place its data starts in the data fork, so the tables
  // after the first have data offsets other than zero.
  bool partitionMap = false;
  // Zero sectors declared after the volume by one zero chunk, which costs 40
  // bytes of chunk table whatever its size (hostile-image tests; not with
  // partitionMap). The partition's checksum covers the volume alone.
  uint64_t declaredZeroSectors = 0;
};

// Wraps the raw volume `volumePath` (a file system starting at byte 0) into
// the UDIF image `imagePath`.
bool WriteUdif(const std::string& volumePath, const std::string& imagePath,
               const UdifOptions& options, std::string& error);

}  // namespace zarvek::testing
