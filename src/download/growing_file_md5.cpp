/*
 * Hashes a file with MD5 while it is still being written, using one atomic word as the channel
 * between writer and hashing thread. The writer stores the published byte count there; Run loads
 * it, reads up to that count, feeds the hasher and sleeps on the word once it has caught up.
 * Finish and the destructor both go through Stop, which sets a flag bit, wakes the thread and
 * joins it before closing the descriptor.
 */
#include "download/growing_file_md5.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "download/md5_file.h"

namespace zarvek::installer {
namespace {

constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;
constexpr std::uint64_t kAbandoned = std::uint64_t{1} << 62;
// Bits 0 to 61 hold the count, so one store changes count and flag together.
constexpr std::uint64_t kSizeMask = kAbandoned - 1;
// Large enough that the hashing thread wakes rarely, small enough to stay in
// the CPU cache while it is hashed.
constexpr std::size_t kReadBlock = 512 * 1024;
constexpr std::uint64_t kWakeEvery = 256 * 1024;

}  // namespace

GrowingFileMd5::~GrowingFileMd5() { Stop(kAbandoned); }

bool GrowingFileMd5::Start(int fd) {
  if (thread_.joinable()) return false;
  readFd_ = ::dup(fd);
  if (readFd_ < 0) return false;
  state_.store(0, std::memory_order_relaxed);
  lastWoken_ = 0;
  digest_.clear();
  thread_ = std::thread([this] { Run(); });
  return true;
}

void GrowingFileMd5::Published(std::uint64_t size) {
  if (!thread_.joinable()) return;
  state_.store(size & kSizeMask, std::memory_order_release);
  // In steps of 100 KiB, 100 and 200 are stored without a wake; 300 wakes the thread and becomes
  // the new mark.
  if (size - lastWoken_ >= kWakeEvery) {
    lastWoken_ = size;
    state_.notify_one();
  }
}

std::string GrowingFileMd5::Finish(std::uint64_t size) {
  if (!thread_.joinable()) return {};
  Stop((size & kSizeMask) | kClosed);
  return digest_;
}

void GrowingFileMd5::Stop(std::uint64_t finalState) {
  if (thread_.joinable()) {
    state_.store(finalState, std::memory_order_release);
    state_.notify_one();
    thread_.join();
  }
  if (readFd_ >= 0) {
    ::close(readFd_);
    readFd_ = -1;
  }
}

void GrowingFileMd5::Run() {
  auto buffer = std::make_unique<unsigned char[]>(kReadBlock);
  Md5Hasher hasher;
  std::uint64_t hashed = 0;
  for (;;) {
    const std::uint64_t state = state_.load(std::memory_order_acquire);
    if (state & kAbandoned) return;
    const std::uint64_t available = state & kSizeMask;
    if (hashed < available) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(available - hashed, kReadBlock));
      // A duplicated descriptor shares its file offset with the original, so a plain read would
      // move the writer's position.
      const ssize_t got = ::pread(readFd_, buffer.get(), want, static_cast<off_t>(hashed));
      if (got < 0 && errno == EINTR) continue;
      // The file is shorter than the writer said: it was changed behind our
      // back, so this digest would not describe it.
      if (got <= 0 || !hasher.Update(buffer.get(), static_cast<std::size_t>(got))) return;
      hashed += static_cast<std::uint64_t>(got);
      continue;
    }
    if (state & kClosed) {
      if (hashed == available) digest_ = hasher.FinishHex();
      return;
    }
    // Returns at once if the word has changed since the load above, so a store made in between is
    // not missed.
    state_.wait(state, std::memory_order_acquire);
  }
}

}  // namespace zarvek::installer
