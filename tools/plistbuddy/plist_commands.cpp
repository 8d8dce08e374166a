/*
 * Parses one text command and applies it to a libplist tree in memory; loading and saving are left
 * to the caller. RunPlistCommand cuts the text into name, entry and rest and hands them to one
 * handler, which splits the entry into keys and indices and walks down from the root. Set, Add and
 * Delete work through the parent of the entry and make their checks before touching the tree, so a
 * refused command leaves it as it was. Print goes through FormatNode, which keeps its own stack of
 * open containers.
 */
#include "plist_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "platform/plist_file.h"

namespace zarvek::tools::plistbuddy {
namespace {

struct Command {
  std::string name;
  std::string entry;
  std::string rest;  // everything after the entry and one space
};

// Splits off the text before the first space; rest gets what follows it.
std::string TakeWord(const std::string& text, std::string& rest) {
  // Only one space is removed, so further ones stay in rest: ":A  x" gives ":A" and " x". rest
  // must be a different string from text, because it is written before text is read for the
  // result.
  std::size_t space = text.find(' ');
  if (space == std::string::npos) {
    rest.clear();
    return text;
  }
  rest = text.substr(space + 1);
  return text.substr(0, space);
}

Command ParseCommand(const std::string& text) {
  Command command;
  std::string afterName;
  command.name = TakeWord(text, afterName);
  command.entry = TakeWord(afterName, command.rest);
  return command;
}

// One leading colon is optional: ":Key:0" and "Key:0" both give Key and 0. An empty entry or a
// lone ":" gives no parts, which means the root. Other empty pieces are kept, so ":A:" gives A and
// an empty key.
std::vector<std::string> SplitEntry(const std::string& entry) {
  std::vector<std::string> parts;
  std::size_t start = entry.empty() || entry[0] != ':' ? 0 : 1;
  if (start >= entry.size()) return parts;
  for (;;) {
    std::size_t colon = entry.find(':', start);
    parts.push_back(entry.substr(start, colon == std::string::npos ? colon : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return parts;
}

// Accepts digits only, so signs, spaces and empty text give nullopt. Nine digits reach 999999999,
// which fits in 32 bits; longer text is refused before the conversion.
std::optional<uint32_t> ParseIndex(const std::string& text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

// The child of a container by key or index, or null.
plist_t Child(plist_t node, const std::string& part) {
  switch (plist_get_node_type(node)) {
    case PLIST_DICT:
      return plist_dict_get_item(node, part.c_str());
    case PLIST_ARRAY: {
      auto index = ParseIndex(part);
      if (!index || *index >= plist_array_get_size(node)) return nullptr;
      return plist_array_get_item(node, *index);
    }
    default:
      return nullptr;
  }
}

// Walks the first count parts down from root and gives null at the first one not found. A count of
// 0 gives root itself; the editing commands pass one less than the number of parts to get the
// parent.
plist_t Resolve(plist_t root, const std::vector<std::string>& parts, std::size_t count) {
  plist_t node = root;
  for (std::size_t i = 0; i < count && node != nullptr; ++i) node = Child(node, parts[i]);
  return node;
}

std::string Missing(const std::string& verb, const std::string& entry) {
  return verb + ": Entry, \"" + entry + "\", Does Not Exist";
}

bool ParseBool(const std::string& text, bool& value) {
  if (text == "true" || text == "YES" || text == "yes" || text == "1") {
    value = true;
  } else if (text == "false" || text == "NO" || text == "no" || text == "0") {
    value = false;
  } else {
    return false;
  }
  return true;
}

// A new node of the named type holding text; null with error on bad input.
plist_t MakeNode(const std::string& type, const std::string& text, std::string& error) {
  if (type == "string") return plist_new_string(text.c_str());
  if (type == "dict") return plist_new_dict();
  if (type == "array") return plist_new_array();
  if (type == "data") return plist_new_data(text.data(), text.size());
  if (type == "integer") {
    // strtoll sets errno on overflow but does not clear it, so an old error must be wiped first.
    // Base 0 also takes hexadecimal: 0x10 is 16.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 0);
    // Empty text needs its own test: strtoll leaves end at the terminating zero there, which would
    // pass as the number 0.
    if (text.empty() || *end != '\0' || errno != 0) {
      error = "Unrecognized Integer Format";
      return nullptr;
    }
    return plist_new_uint(static_cast<uint64_t>(value));
  }
  if (type == "real") {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0') {
      error = "Unrecognized Real Format";
      return nullptr;
    }
    return plist_new_real(value);
  }
  if (type == "bool") {
    bool value = false;
    // A bool without a value is false, so "Add :Flag bool" works where the number types would
    // fail.
    if (!ParseBool(text.empty() ? "false" : text, value)) {
      error = "Unrecognized Boolean Format";
      return nullptr;
    }
    return plist_new_bool(value ? 1 : 0);
  }
  error = "Unrecognized Type: " + type;
  return nullptr;
}

// Gives the names that MakeNode accepts, so Set can rebuild a value in its own type. Containers,
// dates and other kinds give an empty name, and RunSet turns them away.
std::string TypeName(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: return "string";
    case PLIST_UINT: return "integer";
    case PLIST_REAL: return "real";
    case PLIST_BOOLEAN: return "bool";
    case PLIST_DATA: return "data";
    default: return "";
  }
}

// A value that is not a container, as Print shows it, with its newline.
void FormatScalar(plist_t node, std::string& out) {
  uint64_t length = 0;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      const char* text = plist_get_string_ptr(node, &length);
      out.append(text ? text : "", length);
      break;
    }
    case PLIST_DATA: {
      const char* bytes = plist_get_data_ptr(node, &length);
      out.append(bytes ? bytes : "", length);
      break;
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      out += std::to_string(static_cast<int64_t>(value));
      break;
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      char text[64];
      std::snprintf(text, sizeof text, "%.17g", value);
      out += text;
      break;
    }
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      out += value ? "true" : "false";
      break;
    }
    // Dates come out as whole seconds since 1970, without the microseconds: a stored 0 prints
    // 978307200.
    case PLIST_DATE: {
      int32_t seconds = 0;
      int32_t micro = 0;
      plist_get_date_val(node, &seconds, &micro);
      // Seconds since 2001-01-01, the property-list epoch.
      out += std::to_string(static_cast<long long>(seconds) + 978307200LL);
      break;
    }
    default:
      break;
  }
  out += '\n';
}

// A container being printed. Print walks with these frames instead of
// recursing, so no nesting can exhaust the stack.
struct PrintFrame {
  plist_t node = nullptr;
  std::size_t depth = 0;
  uint32_t index = 0;                                            // arrays
  // libplist allocates the iterator and leaves it to the caller to free, so the frame owns it.
  // This makes frames movable but not copyable.
  std::unique_ptr<void, decltype(&std::free)> iter{nullptr, &std::free};  // dictionaries
};

// The next child of the frame's container; false after the last. key is set
// for dictionary entries.
bool NextChild(PrintFrame& frame, std::string& key, plist_t& child) {
  if (plist_get_node_type(frame.node) == PLIST_ARRAY) {
    if (frame.index >= plist_array_get_size(frame.node)) return false;
    child = plist_array_get_item(frame.node, frame.index++);
    return true;
  }
  char* rawKey = nullptr;
  child = nullptr;
  plist_dict_next_item(frame.node, frame.iter.get(), &rawKey, &child);
  // A dictionary signals its end by leaving the key null; otherwise the key is a copy that must be
  // freed here.
  if (rawKey == nullptr) return false;
  key = rawKey;
  std::free(rawKey);
  return true;
}

// Prints a scalar, or opens a container: its first line and a new frame.
void Emit(plist_t node, std::size_t depth, std::string& out, std::vector<PrintFrame>& frames) {
  plist_type type = plist_get_node_type(node);
  if (type != PLIST_DICT && type != PLIST_ARRAY) {
    FormatScalar(node, out);
    return;
  }
  out += type == PLIST_DICT ? "Dict {\n" : "Array {\n";
  PrintFrame frame;
  frame.node = node;
  frame.depth = depth;
  if (type == PLIST_DICT) {
    plist_dict_iter rawIter = nullptr;
    plist_dict_new_iter(node, &rawIter);
    frame.iter.reset(rawIter);
  }
  // Growing the vector can move the frames in it, so a reference to one must not be kept across a
  // call to Emit.
  frames.push_back(std::move(frame));
}

bool RunPrint(plist_t root, const Command& command, std::string& printed, std::string& error) {
  std::vector<std::string> parts = SplitEntry(command.entry);
  plist_t node = Resolve(root, parts, parts.size());
  if (node == nullptr) {
    error = Missing("Print", command.entry);
    return false;
  }
  printed = FormatNode(node);
  return true;
}

bool RunSet(plist_t root, const Command& command, std::string& error) {
  std::vector<std::string> parts = SplitEntry(command.entry);
  // The root has no parent to replace it in, so an empty entry fails like a missing one.
  plist_t parent = parts.empty() ? nullptr : Resolve(root, parts, parts.size() - 1);
  plist_t node = parent ? Child(parent, parts.back()) : nullptr;
  if (node == nullptr) {
    error = Missing("Set", command.entry);
    return false;
  }
  plist_type nodeType = plist_get_node_type(node);
  std::string type = TypeName(node);
  if (nodeType == PLIST_DICT || nodeType == PLIST_ARRAY) {
    error = "Set: Cannot Perform Set On Containers";
    return false;
  }
  if (type.empty()) {
    error = "Set: Entry, \"" + command.entry + "\", Has An Unsupported Type";
    return false;
  }
  // The new node is built before the old one is touched, so a bad value leaves the list as it was.
  // The parent then takes ownership of fresh and frees the replaced node, after which node must
  // not be used.
  plist_t fresh = MakeNode(type, command.rest, error);
  if (fresh == nullptr) return false;
  if (plist_get_node_type(parent) == PLIST_DICT) {
    plist_dict_set_item(parent, parts.back().c_str(), fresh);
  } else {
    plist_array_set_item(parent, fresh, *ParseIndex(parts.back()));
  }
  return true;
}

bool RunAdd(plist_t root, const Command& command, std::string& error) {
  std::vector<std::string> parts = SplitEntry(command.entry);
  if (parts.empty()) {
    error = "Add: Entry, \"" + command.entry + "\", Incorrectly Specified";
    return false;
  }
  plist_t parent = Resolve(root, parts, parts.size() - 1);
  plist_type parentType = parent ? plist_get_node_type(parent) : PLIST_NONE;
  // Parents are not made on the way: "Add :A:B string x" fails unless A is already there.
  if (parentType != PLIST_DICT && parentType != PLIST_ARRAY) {
    error = Missing("Add", command.entry);
    return false;
  }
  std::string value;
  std::string type = TakeWord(command.rest, value);
  if (parentType == PLIST_DICT && plist_dict_get_item(parent, parts.back().c_str()) != nullptr) {
    error = "Add: \"" + command.entry + "\" Entry Already Exists";
    return false;
  }
  std::optional<uint32_t> index;
  if (parentType == PLIST_ARRAY && !(index = ParseIndex(parts.back()))) {
    error = "Add: Entry, \"" + command.entry + "\", Incorrectly Specified";
    return false;
  }
  plist_t node = MakeNode(type, value, error);
  if (node == nullptr) return false;
  // In an array of 2 items, index 0 inserts in front and moves both up, while 2 or 7 appends a
  // third item.
  if (parentType == PLIST_DICT) {
    plist_dict_set_item(parent, parts.back().c_str(), node);
  } else if (*index >= plist_array_get_size(parent)) {
    plist_array_append_item(parent, node);
  } else {
    plist_array_insert_item(parent, node, *index);
  }
  return true;
}

bool RunDelete(plist_t root, const Command& command, std::string& error) {
  std::vector<std::string> parts = SplitEntry(command.entry);
  plist_t parent = parts.empty() ? nullptr : Resolve(root, parts, parts.size() - 1);
  if (parent == nullptr || Child(parent, parts.back()) == nullptr) {
    error = Missing("Delete", command.entry);
    return false;
  }
  if (plist_get_node_type(parent) == PLIST_DICT) {
    plist_dict_remove_item(parent, parts.back().c_str());
  } else {
    // ParseIndex has a value here, as Child found the item with the same text. Later items move
    // down one, so the next command sees the old :A:1 as :A:0 once :A:0 is deleted.
    plist_array_remove_item(parent, *ParseIndex(parts.back()));
  }
  return true;
}

}  // namespace

bool RunPlistCommand(plist_t root, const std::string& text, std::string& printed, bool& changed,
                     std::string& error) {
  Command command = ParseCommand(text);
  bool ok = false;
  if (command.name == "Print") return RunPrint(root, command, printed, error);
  if (command.name == "Set") {
    ok = RunSet(root, command, error);
  } else if (command.name == "Add") {
    ok = RunAdd(root, command, error);
  } else if (command.name == "Delete") {
    ok = RunDelete(root, command, error);
  } else {
    error = "Unrecognized Command: " + command.name;
    return false;
  }
  // changed goes from false to true but not back, so one flag can gather the result of a whole run
  // of commands. Print returns earlier and leaves it alone.
  changed = changed || ok;
  return ok;
}

std::string FormatNode(plist_t node) {
  std::string out;
  std::vector<PrintFrame> frames;
  Emit(node, 0, out, frames);
  // For a dictionary whose key A holds an array with the string x, the five lines are indented by
  // 0, 4, 8, 4 and 0 spaces: the dictionary, the array, x and the two closing braces.
  while (!frames.empty()) {
    std::string key;
    plist_t child = nullptr;
    const std::size_t depth = frames.back().depth;
    if (!NextChild(frames.back(), key, child)) {
      out += std::string(depth * 4, ' ') + "}\n";
      frames.pop_back();
      continue;
    }
    out += std::string((depth + 1) * 4, ' ');
    if (plist_get_node_type(frames.back().node) == PLIST_DICT) out += key + " = ";
    Emit(child, depth + 1, out, frames);
  }
  return out;
}

}  // namespace zarvek::tools::plistbuddy
