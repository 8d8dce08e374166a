#pragma once

// Checks that run over a property list's bytes before the plist library sees
// them; used by the bounded reader only. Each is linear in the input (the
// binary check in the expanded size, which the limits cap) and keeps at most
// maxDepth frames of state.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/bounded_plist.h"

namespace zarvek::installer::platform {

// The error texts of the limits, shared by both forms.
std::string DepthLimitText(const PlistLimits& limits);
std::string NodeLimitText(const PlistLimits& limits);
std::string ExpandedLimitText(const PlistLimits& limits);

// A binary list ("bplist00"): walks the object table from the top object the
// way the library expands it (shared references counted at every use) and
// checks every object it reaches. False with error on a limit or a fault.
bool CheckBinaryPlistBounds(const uint8_t* data, std::size_t size, const PlistLimits& limits,
                            std::string& error);

// An XML list: counts elements and their nesting the way the library's
// parser sees tags (comments, processing instructions, DOCTYPE and CDATA
// skipped alike), never fewer. False with error on a limit or a NUL
// character anywhere in the text.
bool CheckXmlPlistBounds(const uint8_t* data, std::size_t size, const PlistLimits& limits,
                         std::string& error);

}  // namespace zarvek::installer::platform
