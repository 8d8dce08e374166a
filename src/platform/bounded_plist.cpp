/*
 * Stands between raw bytes and the plist library. ParseBoundedPlist tests the size, tells the
 * format from the first bytes and runs the matching bounds check; only input that passes reaches
 * the library's parser. If the parser yields no tree, DescribeMalformed looks at the bytes again
 * to word the error. The limit texts have external linkage so that the bounds checks can share
 * their wording.
 */
#include "platform/bounded_plist.h"

#include <cstring>
#include <string_view>

#include "platform/plist_bounds.h"

namespace zarvek::installer::platform {
namespace {

// Leaves out the version digits, so that an unknown binary version is reported as such instead of
// being treated as XML.
bool LooksBinary(const uint8_t* data, std::size_t size) {
  return size >= 6 && std::memcmp(data, "bplist", 6) == 0;
}

// Why the library refused bytes that passed the checks.
std::string DescribeMalformed(const uint8_t* data, std::size_t size) {
  if (size == 0) return "The property list is empty.";
  if (LooksBinary(data, size)) {
    return "The binary property list is damaged or truncated (" + std::to_string(size) +
           " bytes).";
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The argument is a set of bytes, so blanks and the bytes of a UTF-8 byte order mark are skipped
  // in any order. Input made of nothing else gives npos, which must be tested before indexing.
  std::size_t first = text.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
  if (first == std::string_view::npos || text[first] != '<')
    return "The data is neither an XML nor a binary property list.";
  return "The XML property list is malformed or does not hold a property list.";
}

}  // namespace

std::string DepthLimitText(const PlistLimits& limits) {
  return "The property list nests deeper than " + std::to_string(limits.maxDepth) + " levels.";
}

std::string NodeLimitText(const PlistLimits& limits) {
  return "The property list expands to more than " + std::to_string(limits.maxNodes) +
         " values.";
}

std::string ExpandedLimitText(const PlistLimits& limits) {
  return "The property list expands to more than " + std::to_string(limits.maxExpandedBytes) +
         " bytes of text and data.";
}

bool ParseBoundedPlist(const uint8_t* data, std::size_t size, const PlistLimits& limits,
                       PlistPtr& root, PlistFormat& format, std::string& error) {
  // Clearing root first means a failure cannot leave the caller with an earlier tree. format is
  // set only once the size has passed.
  root.reset();
  // The library takes a 32-bit length, so a larger size would be cut short by the cast below,
  // whatever maxBytes allows.
  if (size > limits.maxBytes || size > UINT32_MAX) {
    error = "The property list is larger than " + std::to_string(limits.maxBytes) + " bytes.";
    return false;
  }
  format = LooksBinary(data, size) ? PlistFormat::kBinary : PlistFormat::kXml;
  bool within = format == PlistFormat::kBinary
                    ? CheckBinaryPlistBounds(data, size, limits, error)
                    : CheckXmlPlistBounds(data, size, limits, error);
  if (!within) return false;
  plist_t node = nullptr;
  if (size > 0)
    plist_from_memory(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), &node);
  // Success is judged by the node alone. Empty input skips the parser, leaves node null and ends
  // here as well.
  if (node == nullptr) {
    error = DescribeMalformed(data, size);
    return false;
  }
  root.reset(node);
  return true;
}

}  // namespace zarvek::installer::platform
