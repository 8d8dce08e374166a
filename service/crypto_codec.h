// Byte-level primitives of the maker's wire contract: digests, Base64 and
// AES-256-CBC with PKCS#7 padding. Stateless; safe from any thread.
#pragma once

#include <string>

namespace zarvek::service {

// Lower-case hexadecimal digests of the bytes of `data`.
std::string Md5Hex(const std::string& data);
std::string Sha256Hex(const std::string& data);

// The MD5 and SHA-256 of a file's bytes, both fed from one read of the file
// in pieces, so a large package is neither read twice nor held in memory.
struct FileDigests {
  std::string md5;     // lower-case hexadecimal
  std::string sha256;  // lower-case hexadecimal
};
// False with a reason when the file cannot be opened or read to its end.
bool DigestFile(const std::string& path, FileDigests* digests, std::string* error);

// Standard alphabet of RFC 4648, "=" padding, no line breaks.
std::string Base64Encode(const std::string& bytes);

// Strict decoding: length a multiple of four, only alphabet characters, at
// most two "=" and only at the end, zero bits where padding leaves them.
// False with a reason when the text breaks any of these rules.
bool Base64Decode(const std::string& text, std::string* bytes, std::string* error);

// AES-256-CBC with PKCS#7 padding. `key` must be 32 bytes and `iv` 16 bytes;
// false with a reason otherwise, or when decryption finds bad padding.
bool AesCbcEncrypt(const std::string& key, const std::string& iv, const std::string& plain,
                   std::string* cipher, std::string* error);
bool AesCbcDecrypt(const std::string& key, const std::string& iv, const std::string& cipher,
                   std::string* plain, std::string* error);

// Raw AES-256-CBC without padding (input a multiple of 16 bytes); lets the
// primitive be checked against published vectors.
bool AesCbcEncryptNoPadding(const std::string& key, const std::string& iv, const std::string& plain,
                            std::string* cipher, std::string* error);

// True when `bytes` is well-formed UTF-8.
bool IsValidUtf8(const std::string& bytes);

}  // namespace zarvek::service
