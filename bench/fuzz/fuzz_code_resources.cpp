// codesign's seal reader (_CodeSignature/CodeResources). A seal it reads
// must survive being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "code_resources.h"

// Decodes the input, encodes what was read and decodes that again; a refused second read or a
// difference in files, identifier, signer or hardenedRuntime aborts, which the fuzzer records as a
// crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zarvek::tools::codesign::CodeResources;
  CodeResources read;
  std::string error;
  if (!zarvek::tools::codesign::DecodeCodeResources(
          std::string(reinterpret_cast<const char*>(data), size), read, error)) {
    // Refusing arbitrary bytes is a normal outcome, but never without an explanation.
    if (error.empty()) abort();
    return 0;
  }
  CodeResources again;
  if (!zarvek::tools::codesign::DecodeCodeResources(
          zarvek::tools::codesign::EncodeCodeResources(read), again, error) ||
      again.files != read.files || again.identifier != read.identifier ||
      again.signer != read.signer || again.hardenedRuntime != read.hardenedRuntime)
    abort();
  return 0;
}
