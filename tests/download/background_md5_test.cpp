#include "download/background_md5.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>

#include "download/md5_file.h"

namespace zarvek::installer {
namespace {

// Feeds `total` pseudo-random bytes in blocks of random size, as libcurl
// hands them to the write function, and hashes them here as well.
std::string FeedRandom(BackgroundMd5& md5, std::uint64_t total, unsigned seed) {
  std::mt19937 random(seed);
  Md5Hasher reference;
  std::string block;
  for (std::uint64_t fed = 0; fed < total;) {
    const std::size_t size = std::min<std::uint64_t>(total - fed, 1 + random() % 300000);
    block.resize(size);
    for (char& c : block) c = static_cast<char>(random());
    md5.Feed(block.data(), size);
    reference.Update(block.data(), size);
    fed += size;
  }
  return reference.FinishHex();
}

TEST(BackgroundMd5Test, DigestOfEverythingFed) {
  // Empty, tiny, and several times the ring so that it wraps and fills.
  for (std::uint64_t total : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{9} * 1024 * 1024 + 7}) {
    SCOPED_TRACE(total);
    BackgroundMd5 md5;
    ASSERT_TRUE(md5.Start());
    const std::string expected = FeedRandom(md5, total, static_cast<unsigned>(total));
    std::uint64_t hashed = 1234;
    EXPECT_EQ(md5.Finish(&hashed), expected);
    EXPECT_EQ(hashed, total);
  }
}

// The hashing thread is held before its first block while the producer fills
// the ring to the last byte, so the ring is full when the object is destroyed
// unfinished; the thread is let go while the destruction runs.
TEST(BackgroundMd5Test, AbandonedWithAFullRingStopsItsThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto md5 = std::make_unique<BackgroundMd5>([released] { released.wait(); });
  ASSERT_TRUE(md5->Start());
  // Exactly the ring's size fits without waiting for the held thread.
  const std::string bytes(BackgroundMd5::kRingBytes, 'z');
  md5->Feed(bytes.data(), bytes.size());

  // The task owns the object, so a destruction that never ends touches
  // nothing of this test's frame.
  auto destroyed =
      std::async(std::launch::async, [owned = std::move(md5)]() mutable { owned.reset(); });
  release.set_value();
  if (destroyed.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    new auto(std::move(destroyed));  // left running: its destructor would wait forever
    FAIL() << "destroying the hasher with a full ring did not return";
  }
}

TEST(BackgroundMd5Test, NotStartedGivesNoDigest) {
  BackgroundMd5 md5;
  md5.Feed("abc", 3);
  std::uint64_t hashed = 1234;
  EXPECT_EQ(md5.Finish(&hashed), "");
  EXPECT_EQ(hashed, 0u);
}

}  // namespace
}  // namespace zarvek::installer
