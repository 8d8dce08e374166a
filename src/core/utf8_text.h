#pragma once

#include <string>
#include <string_view>

namespace zarvek::installer {

// The text as valid UTF-8: every byte that does not belong to a well-formed
// sequence (stray continuation bytes, truncated or overlong sequences,
// surrogates, code points past U+10FFFF) becomes U+FFFD, one per maximal
// ill-formed part as Unicode recommends. Valid text comes back unchanged.
std::string ValidUtf8(std::string_view text);

// The text for one line of a terminal or log: control characters from
// outside (C0 and DEL) are written out, so that a server's text cannot move
// the cursor, end the line or send terminal escapes: "\r", "\n", and the
// others as "\xNN" (lower-case hex: "\x1b", "\x09", "\x7f"); a backslash
// stays as it is. Invalid UTF-8 becomes U+FFFD first.
std::string PrintableLine(std::string_view text);

}  // namespace zarvek::installer
