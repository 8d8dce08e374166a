// PlistBuddy's command parser. Input: commands, one a line, up to the first
// NUL byte; after it, the property list they run on (a fixed dictionary when
// there is none or it is not a dictionary or array).
#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/plist_file.h"
#include "plist_commands.h"

namespace {

using zarvek::installer::platform::PlistPtr;

PlistPtr DefaultRoot() {
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "Name", plist_new_string("Zarvek"));
  plist_dict_set_item(root, "Count", plist_new_uint(3));
  plist_dict_set_item(root, "Enabled", plist_new_bool(1));
  plist_t list = plist_new_array();
  plist_array_append_item(list, plist_new_string("first"));
  plist_dict_set_item(root, "List", list);
  return PlistPtr(root);
}

PlistPtr RootFrom(std::string_view bytes) {
  auto read = zarvek::installer::platform::ParsePlist(std::string(bytes));
  const plist_type type = plist_get_node_type(read.root.get());
  if (read.root && (type == PLIST_DICT || type == PLIST_ARRAY)) return std::move(read.root);
  return DefaultRoot();
}

std::string Xml(plist_t node) {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(node, &xml, &length);
  std::string text = xml ? std::string(xml, length) : std::string();
  std::free(xml);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string_view commands = input.substr(0, split);
  PlistPtr root = split == std::string_view::npos ? DefaultRoot() : RootFrom(input.substr(split + 1));
  for (size_t start = 0; start <= commands.size();) {
    size_t end = commands.find('\n', start);
    if (end == std::string_view::npos) end = commands.size();
    const std::string command(commands.substr(start, end - start));
    start = end + 1;
    const std::string before = Xml(root.get());
    std::string printed, error;
    bool changed = false;
    if (zarvek::tools::plistbuddy::RunPlistCommand(root.get(), command, printed, changed, error)) {
      if (!changed && Xml(root.get()) != before) abort();  // changed but said not
    } else if (error.empty() || changed || Xml(root.get()) != before) {
      abort();  // a failed command explains itself and changes nothing
    }
  }
  (void)zarvek::tools::plistbuddy::FormatNode(root.get());
  return 0;
}
