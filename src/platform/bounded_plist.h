#pragma once

// The one reader for property lists that come from outside (a package's
// Info.plist, a seal, anything a tool is pointed at). The plist library has
// no bounds of its own: a binary list whose objects share references expands
// exponentially, and deep nesting overflows the stack both in the parser and
// when the tree is freed. The reader checks the bytes first, without
// building anything, and hands them to the library only when they stay
// within the limits below.

#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zarvek::installer::platform {

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
// Owns a libplist node tree; released on every path.
using PlistPtr = std::unique_ptr<void, PlistFree>;

enum class PlistFormat { kXml, kBinary };

struct PlistLimits {
  std::size_t maxBytes;          // size of the input
  std::size_t maxDepth;          // nesting of values; the top-level value is 1
  std::size_t maxNodes;          // values (dictionary keys included) once expanded
  std::size_t maxExpandedBytes;  // text and data once expanded (binary lists share)
};

// Far above any real Info.plist, strings table or configuration.
inline constexpr PlistLimits kDefaultPlistLimits = {
    8u * 1024u * 1024u, 128, 200'000, 32u * 1024u * 1024u};

// Parses XML or binary bytes into root. False with an English error when the
// input passes a limit, or is malformed: in a binary list a damaged object
// table, a reference cycle, a dictionary key that is not a string, a string
// with a NUL character (neither form can carry one to the other) or UTF-16
// that is not well formed. Nothing is allocated for refused input beyond a
// few frames of bookkeeping. Safe for any bytes; thread-safe.
bool ParseBoundedPlist(const uint8_t* data, std::size_t size, const PlistLimits& limits,
                       PlistPtr& root, PlistFormat& format, std::string& error);

}  // namespace zarvek::installer::platform
