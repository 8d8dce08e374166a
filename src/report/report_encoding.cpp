/*
 * Turns report data into the forms it is sent in: escaped JSON text, AES-256-CBC ciphertext and
 * Base64. The functions share no state, and a failed encryption shows only as an empty string,
 * which callers must check before encoding.
 */
#include "report/report_encoding.h"

#include "core/utf8_text.h"

#include <openssl/evp.h>

#include <climits>
#include <cstdio>
#include <memory>

namespace zarvek::installer {
namespace {

// Lets unique_ptr release the context on each early return of EncryptAes256Cbc.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

constexpr std::size_t kAesKeyBytes = 32;
constexpr std::size_t kAesBlockBytes = 16;

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::string JsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : ValidUtf8(text)) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the test below
    // 0x20; the cast keeps them out of the escape branch.
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(byte));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  // EVP_EncodeBlock writes the standard alphabet with padding and no line
  // breaks, plus a terminating NUL that the result does not keep.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  // The buffer has room for the NUL as well: 4 input bytes need 8 characters, and (4 + 2) / 3 * 4
  // + 1 is 9. The resize below cuts the extra byte off.
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      Bytes(bytes), static_cast<int>(bytes.size()));
  out.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
  return out;
}

std::string EncryptAes256Cbc(std::string_view key, std::string_view iv,
                             std::string_view plaintext) {
  if (key.size() != kAesKeyBytes || iv.size() != kAesBlockBytes) return {};
  // EVP takes and returns lengths as int, so the text plus one block of padding must stay within
  // INT_MAX.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kAesBlockBytes) return {};
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return {};
  // PKCS#7 padding is EVP's default for block ciphers.
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, Bytes(key), Bytes(iv)) != 1) {
    return {};
  }
  // Padding adds 1 to 16 bytes, so one extra block is enough: 20 bytes become 32, and 32 become
  // 48.
  std::string out(plaintext.size() + kAesBlockBytes, '\0');
  auto* cursor = reinterpret_cast<unsigned char*>(out.data());
  int updated = 0;
  if (EVP_EncryptUpdate(context.get(), cursor, &updated, Bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1) {
    return {};
  }
  int finished = 0;
  // Writes the padded last block behind the update's output. For 20 bytes the update yields 16 and
  // this call 16 more, so the 36-byte buffer is then cut to 32.
  if (EVP_EncryptFinal_ex(context.get(), cursor + updated, &finished) != 1) return {};
  out.resize(static_cast<std::size_t>(updated) + static_cast<std::size_t>(finished));
  return out;
}

}  // namespace zarvek::installer
