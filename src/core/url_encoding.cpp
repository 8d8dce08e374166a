/*
 * Percent-encodes a query value through libcurl after checking that it is valid UTF-8; each
 * failure path returns the input unchanged, so callers get no separate error.
 */
#include <curl/curl.h>

#include <memory>

#include "core/installer_config.h"

namespace zarvek::installer {
namespace {

constexpr std::size_t kMaxEncodedBytes = 4095;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    unsigned min;
    unsigned cp;
    if (c < 0x80) { ++i; continue; }
    // Lead bytes C0 and C1 are left out because they could only begin overlong forms.
    if (c >= 0xC2 && c <= 0xDF) { extra = 1; min = 0x80; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { extra = 2; min = 0x800; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { extra = 3; min = 0x10000; cp = c & 0x07; }
    else return false;
    // The last continuation byte is at i + extra, which must lie inside the string.
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // E0 80 80 decodes to 0, below the minimum 0x800, and ED A0 80 to the surrogate D800; both are
    // refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::string UrlEncodeQueryComponent(const std::string& value) {
  if (!IsValidUtf8(value)) return value;
  // libcurl leaves exactly ASCII letters, digits and "-._~" and writes
  // upper-case hexadecimal; it needs no handle.
  std::unique_ptr<char, void (*)(void*)> escaped(
      curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size())), curl_free);
  if (!escaped) return value;
  std::string result(escaped.get());
  // Each escaped byte becomes three: 1365 such bytes give 4095 and pass, 1366 give 4098 and come
  // back unencoded.
  if (result.size() > kMaxEncodedBytes) return value;
  return result;
}

}  // namespace zarvek::installer
