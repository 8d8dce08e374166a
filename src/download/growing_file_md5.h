#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace zarvek::installer {

// Computes the MD5 of a file on a thread of its own while another thread
// (the writer) appends to it, so that the digest is ready almost as soon as
// the last byte is written. It reads back from the file what the writer has
// published, so the digest is of the bytes that really reached the file, and
// nothing but one bounded read buffer is held in memory.
//
// Threads: Start, Published and Finish are called by the writer only; the
// hashing thread reads the file through its own duplicate of the writer's
// descriptor. Destroying the object without Finish abandons the digest and
// joins the thread.
class GrowingFileMd5 {
 public:
  GrowingFileMd5() = default;
  ~GrowingFileMd5();
  GrowingFileMd5(const GrowingFileMd5&) = delete;
  GrowingFileMd5& operator=(const GrowingFileMd5&) = delete;

  // Starts hashing the file open for reading and writing at fd (the caller
  // keeps ownership of fd). False when it cannot start; then nothing runs
  // and Finish gives empty text.
  bool Start(int fd);

  // The first `size` bytes of the file are written and may be read back.
  // Cheap: wakes the hashing thread only every few hundred KiB.
  void Published(std::uint64_t size);

  // No more bytes come: waits until the first `size` bytes are hashed and
  // gives their digest (32 lower-case hexadecimal characters), or empty text
  // when reading back failed or the file ended early.
  std::string Finish(std::uint64_t size);

 private:
  void Run();
  void Stop(std::uint64_t finalState);

  // Bytes published, with kClosed or kAbandoned set when the writer is done.
  std::atomic<std::uint64_t> state_{0};
  std::uint64_t lastWoken_ = 0;  // writer only
  int readFd_ = -1;              // owned; closed after the thread ends
  std::thread thread_;
  std::string digest_;           // written by the thread, read after join
};

}  // namespace zarvek::installer
