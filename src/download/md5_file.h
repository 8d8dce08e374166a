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

// An incremental MD5 digest. Feed blocks with Update, then take the result
// once with FinishHex. Not thread-safe: one owner at a time.
class Md5Hasher {
 public:
  Md5Hasher();
  ~Md5Hasher();
  Md5Hasher(const Md5Hasher&) = delete;
  Md5Hasher& operator=(const Md5Hasher&) = delete;

  // False once the digest engine has failed (never in practice); the
  // hasher then stays failed and FinishHex gives empty text.
  bool Update(const void* data, std::size_t size);
  // The digest of everything fed so far, 32 lower-case hexadecimal
  // characters, or empty text on failure. The hasher is spent afterwards.
  std::string FinishHex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace zarvek::installer
