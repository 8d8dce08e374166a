// ditto's ZIP structure check, run on every archive before extraction.
#include <cstddef>
#include <cstdint>
#include <string>

#include "memory_file.h"
#include "zip_layout_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarvek::fuzz::MemoryFile file(data, size);
  zarvek::tools::ZipContents contents;
  std::string error;
  if (!zarvek::tools::CheckZipLayoutOfFile(file.fd(), contents, error) && error.empty()) abort();
  return 0;
}
