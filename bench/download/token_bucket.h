#pragma once

#include <chrono>
#include <cstddef>

namespace zarvek::bench {

// Paces one sender to a link rate. The bucket fills at the rate up to its
// depth and starts full; Take waits until the bytes are covered. A sender
// held up by its reader (a full socket buffer) gains at most one bucket of
// credit, so it never catches up faster than the link would let it.
// One thread only.
class TokenBucket {
 public:
  // bytesPerSecond > 0; depth is the largest burst, in bytes.
  TokenBucket(double bytesPerSecond, std::size_t depth);

  // Blocks until `bytes` (at most the depth) may be sent, then spends them.
  void Take(std::size_t bytes);

 private:
  void Refill();

  using Clock = std::chrono::steady_clock;
  double rate_;
  double depth_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace zarvek::bench
