// hdiutil's HFS+ catalog reader, fed the raw volume directly (7-Zip would
// refuse most malformed volumes before the reader sees them).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hfs_catalog.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarvek::fuzz::MemoryFile file(data, size);
  std::vector<zarvek::tools::HfsHardLink> links;
  std::string error;
  if (!zarvek::tools::ReadHfsHardLinks(file.fd(), links, error) && error.empty()) abort();
  return 0;
}
