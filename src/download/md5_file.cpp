/*
 * Computes MD5 or SHA-256 through OpenSSL's EVP interface, block by block or over a whole file,
 * and compares hexadecimal digests without regard to ASCII case. An ok flag beside the EVP context
 * carries the hasher's state: the constructor sets it, a failed update clears it, and FinishHex
 * clears it before producing the result. DigestHexOfFile can therefore ignore what Update returns,
 * since a failure comes out as empty text at the end.
 */
#include "download/md5_file.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "core/hex_encode.h"
#include "platform/unique_fd.h"

namespace zarvek::installer {
namespace {

struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

struct DigestHasher::Context {
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> ctx{EVP_MD_CTX_new()};
  bool ok = false;
};

DigestHasher::DigestHasher(DigestKind kind) : context_(std::make_unique<Context>()) {
  const EVP_MD* algorithm = kind == DigestKind::kMd5 ? EVP_md5() : EVP_sha256();
  context_->ok = context_->ctx && EVP_DigestInit_ex(context_->ctx.get(), algorithm, nullptr) == 1;
}

DigestHasher::~DigestHasher() = default;

bool DigestHasher::Update(const void* data, std::size_t size) {
  // An empty block skips OpenSSL and leaves the state as it was.
  if (context_->ok && size > 0) {
    context_->ok = EVP_DigestUpdate(context_->ctx.get(), data, size) == 1;
  }
  return context_->ok;
}

std::string DigestHasher::FinishHex() {
  if (!context_->ok) return {};
  // Cleared first, so a second FinishHex gives empty text and a later Update returns false without
  // touching the finalised context.
  context_->ok = false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->ctx.get(), digest, &length) != 1) return {};
  return HexEncode(digest, length);
}

std::string Md5HexOfFile(const std::string& path) {
  return DigestHexOfFile(path, DigestKind::kMd5);
}

std::string DigestHexOfFile(const std::string& path, DigestKind kind) {
  platform::UniqueFile file(std::fopen(path.c_str(), "rb"));
  if (!file) return {};
  DigestHasher hasher(kind);
  unsigned char block[8192];
  for (;;) {
    const std::size_t got = std::fread(block, 1, sizeof block, file.get());
    if (got == 0) break;
    hasher.Update(block, got);
  }
  file.reset();
  return hasher.FinishHex();
}

bool Md5EqualsIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace zarvek::installer
