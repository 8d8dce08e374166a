#pragma once

// Writes UDIF disk images the way the platform's disk-image tool lays them
// out: a data fork of chunks (zero, raw, zlib or bzip2), an XML property list
// whose resource-fork/blkx entry holds the "mish" chunk table, and the
// 512-byte "koly" trailer. One partition covers the whole volume.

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
};

// Wraps the raw volume `volumePath` (a file system starting at byte 0) into
// the UDIF image `imagePath`.
bool WriteUdif(const std::string& volumePath, const std::string& imagePath,
               const UdifOptions& options, std::string& error);

}  // namespace zarvek::testing
