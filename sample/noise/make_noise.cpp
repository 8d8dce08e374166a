// make_noise: writes deterministic bytes that do not compress.
//
//   make_noise BYTES SEED FILE
//
// The bytes come from SplitMix64 started at SEED, so a build always makes
// the same file. Exit status 0 on success; otherwise 1 with a message.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

std::uint64_t SplitMix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

bool ParseNumber(const char* text, std::uint64_t& value) {
  char* end = nullptr;
  value = std::strtoull(text, &end, 10);
  return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t bytes = 0;
  std::uint64_t state = 0;
  if (argc != 4 || !ParseNumber(argv[1], bytes) || !ParseNumber(argv[2], state)) {
    std::fputs("usage: make_noise BYTES SEED FILE\n", stderr);
    return 1;
  }
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(argv[3], "wb"));
  if (!out) {
    std::fprintf(stderr, "make_noise: cannot create %s\n", argv[3]);
    return 1;
  }
  unsigned char block[8];
  for (std::uint64_t written = 0; written < bytes; written += sizeof block) {
    std::uint64_t word = SplitMix64(state);
    for (unsigned char& b : block) {
      b = static_cast<unsigned char>(word & 0xff);
      word >>= 8;
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, bytes - written));
    if (std::fwrite(block, 1, take, out.get()) != take) {
      std::fprintf(stderr, "make_noise: cannot write %s\n", argv[3]);
      return 1;
    }
  }
  if (std::fclose(out.release()) != 0) {
    std::fprintf(stderr, "make_noise: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
