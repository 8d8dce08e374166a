// The string-table reader: .strings files in text, XML or binary form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/strings_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarvek::installer::platform::StringsTable table;
  std::string error;
  const bool ok = zarvek::installer::platform::ParseStringsTable(
      std::string_view(reinterpret_cast<const char*>(data), size), table, error);
  // The contract: a refused table is empty and explained.
  if (!ok && (!table.empty() || error.empty())) abort();
  return 0;
}
