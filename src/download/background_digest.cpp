#include "download/background_digest.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

#include "download/md5_file.h"

namespace zarvek::installer {
namespace {

constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;
constexpr std::uint64_t kAbandoned = std::uint64_t{1} << 62;
constexpr std::uint64_t kCountMask = kAbandoned - 1;
// The hasher is woken at most once per this many bytes fed (and on close),
// and hashes at most this much before it tells the producer about the room.
constexpr std::uint64_t kWakeEvery = 256 * 1024;

}  // namespace

BackgroundDigest::~BackgroundDigest() { Stop(kAbandoned); }

bool BackgroundDigest::Start(bool withSha256) {
  if (thread_.joinable()) return false;
  withSha256_ = withSha256;
  fed_.store(0, std::memory_order_relaxed);
  hashed_.store(0, std::memory_order_relaxed);
  fedLocal_ = 0;
  lastWoken_ = 0;
  digests_ = {};
  // No memory for the ring or no thread: not started, so the caller reads
  // the file back instead of an exception leaving the download.
  try {
    ring_ = std::make_unique<unsigned char[]>(kRingBytes);
    thread_ = std::thread([this] { Run(); });
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void BackgroundDigest::Feed(const void* data, std::size_t size) {
  if (!thread_.joinable()) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    std::uint64_t hashed = hashed_.load(std::memory_order_acquire);
    while (fedLocal_ - hashed == kRingBytes) {
      hashed_.wait(hashed, std::memory_order_acquire);
      hashed = hashed_.load(std::memory_order_acquire);
    }
    const std::size_t at = static_cast<std::size_t>(fedLocal_ % kRingBytes);
    const std::size_t room = kRingBytes - static_cast<std::size_t>(fedLocal_ - hashed);
    const std::size_t n = std::min({size, room, kRingBytes - at});
    std::memcpy(ring_.get() + at, bytes, n);
    bytes += n;
    size -= n;
    fedLocal_ += n;
    fed_.store(fedLocal_, std::memory_order_release);
    // Wake the hasher when a good batch is waiting, or when the ring is full
    // and this thread is about to wait for it.
    if (fedLocal_ - lastWoken_ >= kWakeEvery || fedLocal_ - hashed == kRingBytes) {
      lastWoken_ = fedLocal_;
      fed_.notify_one();
    }
  }
}

StreamDigests BackgroundDigest::Finish() {
  if (!thread_.joinable()) return {};
  Stop(kClosed);
  StreamDigests result = digests_;
  result.bytes = fedLocal_;
  return result;
}

void BackgroundDigest::Stop(std::uint64_t flag) {
  if (!thread_.joinable()) return;
  fed_.store(fedLocal_ | flag, std::memory_order_release);
  fed_.notify_one();
  thread_.join();
}

void BackgroundDigest::Conclude(DigestHasher& md5, std::optional<DigestHasher>& sha256) {
  std::string md5Hex = md5.FinishHex();
  std::string sha256Hex = sha256 ? sha256->FinishHex() : std::string();
  // One failed engine spoils both: the caller reads the file back instead.
  if (md5Hex.empty() || (sha256 && sha256Hex.empty())) return;
  digests_.md5Hex = std::move(md5Hex);
  digests_.sha256Hex = std::move(sha256Hex);
}

void BackgroundDigest::Run() {
  DigestHasher md5(DigestKind::kMd5);
  std::optional<DigestHasher> sha256;
  if (withSha256_) sha256.emplace(DigestKind::kSha256);
  bool healthy = true;
  std::uint64_t done = 0;
  for (;;) {
    const std::uint64_t state = fed_.load(std::memory_order_acquire);
    if (state & kAbandoned) return;
    const std::uint64_t available = state & kCountMask;
    if (done < available) {
      if (beforeEachBlock_) beforeEachBlock_();
      const std::size_t at = static_cast<std::size_t>(done % kRingBytes);
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>({available - done, kWakeEvery, kRingBytes - at}));
      // A failed engine still drains the ring so that the producer never
      // waits for room that would not come.
      if (healthy) healthy = md5.Update(ring_.get() + at, n);
      if (healthy && sha256) healthy = sha256->Update(ring_.get() + at, n);
      done += n;
      hashed_.store(done, std::memory_order_release);
      hashed_.notify_one();
      continue;
    }
    if (state & kClosed) {
      if (healthy) Conclude(md5, sha256);
      return;
    }
    fed_.wait(state, std::memory_order_acquire);
  }
}

}  // namespace zarvek::installer
