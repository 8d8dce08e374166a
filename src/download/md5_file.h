#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace zarvek::installer {

// MD5 (RFC 1321) of the file's bytes as 32 lower-case hexadecimal characters;
// empty text when the file cannot be opened. Reads in 8192-byte blocks; a read
// error ends the input like the end of the file.
std::string Md5HexOfFile(const std::string& path);

// True when both texts have the same length and match after ASCII
// lower-casing; two empty texts are equal.
bool Md5EqualsIgnoreCase(const std::string& a, const std::string& b);

enum class DigestKind { kMd5, kSha256 };

// The digest of the file's bytes in lower-case hexadecimal, read as
// Md5HexOfFile reads; empty text when the file cannot be opened.
std::string DigestHexOfFile(const std::string& path, DigestKind kind);

// An incremental digest (MD5, RFC 1321, or SHA-256, FIPS 180-4). Feed blocks
// with Update, then take the result once with FinishHex. Not thread-safe:
// one owner at a time.
class DigestHasher {
 public:
  explicit DigestHasher(DigestKind kind);
  ~DigestHasher();
  DigestHasher(const DigestHasher&) = delete;
  DigestHasher& operator=(const DigestHasher&) = delete;

  // False once the digest engine has failed (never in practice); the
  // hasher then stays failed and FinishHex gives empty text.
  bool Update(const void* data, std::size_t size);
  // The digest of everything fed so far in lower-case hexadecimal (32
  // characters for MD5, 64 for SHA-256), or empty text on failure. The
  // hasher is spent afterwards.
  std::string FinishHex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

class Md5Hasher : public DigestHasher {
 public:
  Md5Hasher() : DigestHasher(DigestKind::kMd5) {}
};

}  // namespace zarvek::installer
