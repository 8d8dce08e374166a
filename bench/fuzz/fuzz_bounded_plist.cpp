// The bounded plist reader: any bytes, XML or binary. What it accepts must
// be a tree the plist library can write as XML and the reader accept again.
#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/bounded_plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarvek::installer::platform;
  PlistPtr root;
  PlistFormat format = PlistFormat::kXml;
  std::string error;
  if (!ParseBoundedPlist(data, size, kDefaultPlistLimits, root, format, error)) {
    if (error.empty() || root) abort();
    return 0;
  }
  if (!root) abort();
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  if (xml == nullptr) abort();
  const std::string text(xml, length);
  std::free(xml);
  if (text.size() <= kDefaultPlistLimits.maxBytes) {
    PlistPtr again;
    if (!ParseBoundedPlist(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                           kDefaultPlistLimits, again, format, error))
      abort();
  }
  return 0;
}
