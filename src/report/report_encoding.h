#pragma once

#include <string>
#include <string_view>

// Byte-exact encodings of the report records. Internal to the reporter
// library; exposed for its known-answer tests.
namespace zarvek::installer {

// Escapes one JSON string value: the text is made valid UTF-8 first (each
// ill-formed part becomes U+FFFD, see ValidUtf8), then quotation mark,
// backslash, line feed, carriage return and tab are written by their short
// forms, the other bytes below 0x20 as "\u00xx" (lower-case hex). Everything
// else, DEL and UTF-8 sequences included, passes unchanged; "/" is not
// escaped.
std::string JsonEscape(std::string_view text);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string Base64Encode(std::string_view bytes);

// AES-256-CBC with PKCS#7 padding. key must be exactly 32 bytes and iv
// exactly 16; otherwise, or when the cipher fails, the result is empty.
// A successful result is never empty (at least one block).
std::string EncryptAes256Cbc(std::string_view key, std::string_view iv,
                             std::string_view plaintext);

}  // namespace zarvek::installer
