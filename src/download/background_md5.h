#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace zarvek::installer {

// Computes an MD5 on a thread of its own from bytes handed over by one
// producer, so that hashing overlaps the producer's work (the download's
// write function). The bytes pass through a fixed ring of a few MiB: memory
// stays bounded whatever the total, and a producer that runs ahead waits for
// room.
//
// Threads: Start, Feed and Finish are called by the producer only.
// Destroying the object without Finish abandons the digest and joins the
// thread.
class BackgroundMd5 {
 public:
  // The bytes the ring holds; a producer running this far ahead waits.
  static constexpr std::size_t kRingBytes = 2 * 1024 * 1024;

  BackgroundMd5() = default;
  // beforeEachBlock runs on the hashing thread before each block it takes
  // from the ring, never after the object has been abandoned or closed with
  // nothing left; tests hold the thread in it to fill the ring.
  explicit BackgroundMd5(std::function<void()> beforeEachBlock)
      : beforeEachBlock_(std::move(beforeEachBlock)) {}
  ~BackgroundMd5();
  BackgroundMd5(const BackgroundMd5&) = delete;
  BackgroundMd5& operator=(const BackgroundMd5&) = delete;

  // Starts the hashing thread. False when it cannot; then Feed does nothing
  // and Finish gives empty text.
  bool Start();

  // Copies the bytes into the ring, waiting while it is full.
  void Feed(const void* data, std::size_t size);

  // Waits until everything fed is hashed; returns the digest (32 lower-case
  // hexadecimal characters) and the number of bytes it covers, or empty text
  // when the digest engine failed or the hasher never started.
  std::string Finish(std::uint64_t* hashedBytes = nullptr);

 private:
  void Run();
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
  std::string digest_;             // written by the thread, read after join
};

}  // namespace zarvek::installer
