/*
 * Turns elapsed time into tokens, capped at the depth, and lets a sender sleep until it can spend
 * them.
 */
#include "token_bucket.h"

#include <algorithm>
#include <thread>

namespace zarvek::bench {

TokenBucket::TokenBucket(double bytesPerSecond, std::size_t depth)
    : rate_(bytesPerSecond),
      depth_(static_cast<double>(depth)),
      tokens_(static_cast<double>(depth)),
      last_(Clock::now()) {}

void TokenBucket::Refill() {
  const Clock::time_point now = Clock::now();
  tokens_ = std::min(depth_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
  last_ = now;
}

void TokenBucket::Take(std::size_t bytes) {
  // Tokens never exceed the depth, so waiting for more would never end.
  const double wanted = std::min(static_cast<double>(bytes), depth_);
  for (Refill(); tokens_ < wanted; Refill()) {
    std::this_thread::sleep_for(std::chrono::duration<double>((wanted - tokens_) / rate_));
  }
  tokens_ -= wanted;
}

}  // namespace zarvek::bench
