#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "download/md5_file.h"

namespace zarvek::installer {

// The digests of one stream of bytes: MD5 always, SHA-256 when asked for.
struct StreamDigests {
  std::string md5Hex;
  std::string sha256Hex;  // empty when not asked for
  std::uint64_t bytes = 0;
};

// Computes the digests on one thread of its own from bytes handed over by one
// producer, so that hashing overlaps the producer's work (the download's
// write function). The bytes pass through a fixed ring of a few MiB: memory
// stays bounded whatever the total, and a producer that runs ahead waits for
// room.
//
// Threads: Start, Feed and Finish are called by the producer only.
// Destroying the object without Finish abandons the digest and joins the
// thread.
class BackgroundDigest {
 public:
  // The bytes the ring holds; a producer running this far ahead waits.
  static constexpr std::size_t kRingBytes = 2 * 1024 * 1024;

  BackgroundDigest() = default;
  // beforeEachBlock runs on the hashing thread before each block it takes
  // from the ring, never after the object has been abandoned or closed with
  // nothing left; tests hold the thread in it to fill the ring.
  explicit BackgroundDigest(std::function<void()> beforeEachBlock)
      : beforeEachBlock_(std::move(beforeEachBlock)) {}
  ~BackgroundDigest();
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  // Starts the hashing thread, which computes the MD5 and, with withSha256,
  // the SHA-256 in the same pass over each block. False when it cannot; then
  // Feed does nothing and Finish gives empty texts.
  bool Start(bool withSha256 = false);

  // Copies the bytes into the ring, waiting while it is full.
  void Feed(const void* data, std::size_t size);

  // Waits until everything fed is hashed; returns the digests (lower-case
  // hexadecimal) and the number of bytes they cover. Both texts are empty
  // when a digest engine failed or the hasher never started.
  StreamDigests Finish();

 private:
  void Run();
  void Conclude(DigestHasher& md5, std::optional<DigestHasher>& sha256);
  void Stop(std::uint64_t flag);

  const std::function<void()> beforeEachBlock_;
  std::unique_ptr<unsigned char[]> ring_;
  // Bytes fed so far, with kClosed or kAbandoned set once the producer is
  // done; written by the producer.
  std::atomic<std::uint64_t> fed_{0};
  // Bytes hashed so far; written by the hashing thread.
  std::atomic<std::uint64_t> hashed_{0};
  std::uint64_t fedLocal_ = 0;     // producer only
  std::uint64_t lastWoken_ = 0;    // producer only
  std::thread thread_;
  bool withSha256_ = false;        // set before the thread starts
  StreamDigests digests_;          // written by the thread, read after join
};

}  // namespace zarvek::installer
