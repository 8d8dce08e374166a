/*
 * Turns arbitrary bytes into well-formed UTF-8 and, for one-line output, into text without C0
 * controls or DEL. SequenceLength judges one position at a time; ValidUtf8 copies what it accepts
 * and puts U+FFFD for what it rejects, and PrintableLine escapes that result byte by byte.
 */
#include "core/utf8_text.h"

#include <cstdio>

namespace zarvek::installer {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed sequence at text[at], or 0 when it is not one
// (then `skip` tells how many bytes the ill-formed part takes: at least 1).
std::size_t SequenceLength(std::string_view text, std::size_t at, std::size_t& skip) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  skip = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 followed by 80 to 9F would be an overlong form of a code point below U+0800.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= text.size()) return 0;
    const unsigned char next = byte(at + i);
    const bool fits = i == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
    if (!fits) return 0;
    // For E2 82 41 skip ends at 2: one U+FFFD replaces E2 82, and 41 is then read afresh as a lead
    // byte.
    skip = i + 1;
  }
  return length;
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t skip = 1;
    const std::size_t length = SequenceLength(text, at, skip);
    if (length == 0) {
      out += kReplacement;
      at += skip;
      continue;
    }
    out.append(text.substr(at, length));
    at += length;
  }
  return out;
}

std::string PrintableLine(std::string_view text) {
  std::string out;
  for (const char c : ValidUtf8(text)) {
    // Unsigned, since where char is signed the bytes of multi-byte sequences would compare as
    // negative and get escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
      continue;
    }
    switch (byte) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(byte));
        out += escaped;
      }
    }
  }
  return out;
}

}  // namespace zarvek::installer
