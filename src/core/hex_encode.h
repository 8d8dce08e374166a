// Hexadecimal text of raw bytes: every digest and random token the installer
// and its tools write goes through here. Header-only, so that the tools use
// it without linking the installer's libraries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zarvek::installer {

enum class HexCase { kLower, kUpper };

// Two digits per byte, most significant nibble first.
inline std::string HexEncode(const unsigned char* bytes, std::size_t size,
                             HexCase letters = HexCase::kLower) {
  const char* digits = letters == HexCase::kLower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    hex.push_back(digits[bytes[i] >> 4]);
    hex.push_back(digits[bytes[i] & 0x0f]);
  }
  return hex;
}

inline std::string HexEncode(std::string_view bytes, HexCase letters = HexCase::kLower) {
  return HexEncode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), letters);
}

}  // namespace zarvek::installer
