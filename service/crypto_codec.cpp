/*
 * Provides hex digests of strings and files, strict Base64 in both directions, AES-256-CBC and a
 * UTF-8 check. The three AES functions differ only in the direction and padding they pass to
 * RunCipher, which does the work. File digests are built up chunk by chunk, string digests in a
 * single call. Functions that take an error string return false with a message there, and write
 * their result only on success. No state is kept between calls.
 */
#include "crypto_codec.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace zarvek::service {
namespace {

// The position of a character is its 6-bit value. AlphabetIndex is the inverse, so the two must be
// changed together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::size_t kFileReadChunk = 64 * 1024;

std::string HexOf(const unsigned char* digest, unsigned int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

std::string DigestHex(const EVP_MD* md, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr);
  return HexOf(digest, length);
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A digest context set up for `md`; null when OpenSSL cannot make one.
MdCtx StartDigest(const EVP_MD* md) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) ctx.reset();
  return ctx;
}

std::string FinishDigest(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  return HexOf(digest, length);
}

int AlphabetIndex(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

bool RunCipher(bool encrypt, bool padding, const std::string& key, const std::string& iv,
               const std::string& in, std::string* out, std::string* error) {
  // OpenSSL takes the key and IV as bare pointers and reads 32 and 16 bytes from them, so shorter
  // strings would be read past their end.
  if (key.size() != 32) {
    *error = "AES key must be 32 bytes, got " + std::to_string(key.size());
    return false;
  }
  if (iv.size() != 16) {
    *error = "AES IV must be 16 bytes, got " + std::to_string(iv.size());
    return false;
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    *error = "cannot create a cipher context";
    return false;
  }
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1) {
    *error = "cannot initialise AES-256-CBC";
    return false;
  }
  // Padding is chosen after the initialisation, once the context has its cipher. With padding, 20
  // bytes encrypt to 32 and 16 bytes also to 32, since a full block is added; without it the input
  // must be whole blocks.
  EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
  std::string result(in.size() + 32, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(result.data());
  int written = 0;
  if (EVP_CipherUpdate(ctx.get(), dst, &written, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1) {
    *error = "AES update failed";
    return false;
  }
  int tail = 0;
  // The last block goes behind what the update wrote. When encrypting, this fails for a partial
  // block without padding; when decrypting, for a partial block or for padding that does not check
  // out.
  if (EVP_CipherFinal_ex(ctx.get(), dst + written, &tail) != 1) {
    *error = encrypt ? "AES input is not a multiple of the block size"
                     : "AES decryption failed: bad padding or wrong key";
    return false;
  }
  result.resize(static_cast<size_t>(written + tail));
  *out = std::move(result);
  return true;
}

}  // namespace

std::string Md5Hex(const std::string& data) { return DigestHex(EVP_md5(), data); }

std::string Sha256Hex(const std::string& data) { return DigestHex(EVP_sha256(), data); }

bool DigestFile(const std::string& path, FileDigests* digests, std::string* error) {
  std::error_code ec;
  std::ifstream in(path, std::ios::binary);
  // Some platforms let a stream open a directory, so the file type is checked as well; with ec
  // passed in, the check reports failure without throwing.
  if (!std::filesystem::is_regular_file(path, ec) || !in) {
    *error = "cannot open the file " + path;
    return false;
  }
  const MdCtx md5 = StartDigest(EVP_md5());
  const MdCtx sha256 = StartDigest(EVP_sha256());
  if (!md5 || !sha256) {
    *error = "cannot create a digest context";
    return false;
  }
  std::string chunk(kFileReadChunk, '\0');
  // read() fails on a short last chunk, but gcount() still tells how much came. 100,000 bytes are
  // taken as 65,536 and then 34,464; the next read yields 0 and ends the loop.
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    const auto n = static_cast<std::size_t>(in.gcount());
    EVP_DigestUpdate(md5.get(), chunk.data(), n);
    EVP_DigestUpdate(sha256.get(), chunk.data(), n);
  }
  // Reaching the end sets only the eof and fail bits, so bad() singles out a real read error.
  if (in.bad()) {
    *error = "cannot read " + path;
    return false;
  }
  *digests = {FinishDigest(md5.get()), FinishDigest(sha256.get())};
  return true;
}

std::string Base64Encode(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    const unsigned b0 = static_cast<unsigned char>(bytes[i]);
    // Missing bytes count as 0 and their characters become '='. The single byte 0x4D splits into
    // 19 and 16, giving "TQ==".
    const unsigned b1 = n > 1 ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    const unsigned b2 = n > 2 ? static_cast<unsigned char>(bytes[i + 2]) : 0;
    out.push_back(kAlphabet[b0 >> 2]);
    out.push_back(kAlphabet[((b0 & 3) << 4) | (b1 >> 4)]);
    out.push_back(n > 1 ? kAlphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=');
    out.push_back(n > 2 ? kAlphabet[b2 & 63] : '=');
  }
  return out;
}

bool Base64Decode(const std::string& text, std::string* bytes, std::string* error) {
  if (text.size() % 4 != 0) {
    *error = "Base64 length " + std::to_string(text.size()) + " is not a multiple of 4";
    return false;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // '=' is accepted only as the third or fourth character of the last group. Once one has been
      // seen, the pad > 0 test below refuses anything else after it.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[j] = AlphabetIndex(c)) < 0) {
        *error = "invalid Base64 character at offset " + std::to_string(i + j);
        return false;
      }
    }
    const unsigned triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // The bits that padding throws away must be 0, so each byte string has just one accepted
    // encoding: "TQ==" decodes to 0x4D, while "TR==" leaves 0x1000 in the low bits and is refused.
    if ((pad == 1 && (triple & 0xFF) != 0) || (pad == 2 && (triple & 0xFFFF) != 0)) {
      *error = "Base64 padding leaves non-zero bits";
      return false;
    }
    out.push_back(static_cast<char>(triple >> 16));
    if (pad < 2) out.push_back(static_cast<char>((triple >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(triple & 0xFF));
  }
  *bytes = std::move(out);
  return true;
}

bool AesCbcEncrypt(const std::string& key, const std::string& iv, const std::string& plain,
                   std::string* cipher, std::string* error) {
  return RunCipher(true, true, key, iv, plain, cipher, error);
}

bool AesCbcDecrypt(const std::string& key, const std::string& iv, const std::string& cipher,
                   std::string* plain, std::string* error) {
  return RunCipher(false, true, key, iv, cipher, plain, error);
}

bool AesCbcEncryptNoPadding(const std::string& key, const std::string& iv,
                            const std::string& plain, std::string* cipher, std::string* error) {
  return RunCipher(true, false, key, iv, plain, cipher, error);
}

bool IsValidUtf8(const std::string& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    int extra = 0;
    unsigned min = 0;
    unsigned code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, code = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the last byte the sequence needs, so a sequence cut off by the end
    // of the text is refused.
    if (i + extra >= bytes.size()) return false;
    for (int j = 1; j <= extra; ++j) {
      const unsigned char d = static_cast<unsigned char>(bytes[i + j]);
      if ((d & 0xC0) != 0x80) return false;
      code = (code << 6) | (d & 0x3F);
    }
    // Refuses overlong forms (C0 80 gives 0, below the minimum 0x80), values above 0x10FFFF, and
    // surrogates (ED A0 80 gives 0xD800).
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace zarvek::service
