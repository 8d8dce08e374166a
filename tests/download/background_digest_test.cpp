#include "download/background_digest.h"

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
StreamDigests FeedRandom(BackgroundDigest& digest, std::uint64_t total, unsigned seed) {
  std::mt19937 random(seed);
  DigestHasher md5(DigestKind::kMd5);
  DigestHasher sha256(DigestKind::kSha256);
  std::string block;
  for (std::uint64_t fed = 0; fed < total;) {
    const std::size_t size = std::min<std::uint64_t>(total - fed, 1 + random() % 300000);
    block.resize(size);
    for (char& c : block) c = static_cast<char>(random());
    digest.Feed(block.data(), size);
    md5.Update(block.data(), size);
    sha256.Update(block.data(), size);
    fed += size;
  }
  return {md5.FinishHex(), sha256.FinishHex(), total};
}

TEST(BackgroundDigestTest, DigestsOfEverythingFed) {
  // Empty, tiny, and several times the ring so that it wraps and fills; with
  // and without the SHA-256 beside the MD5.
  for (bool withSha256 : {false, true}) {
    for (std::uint64_t total : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{9} * 1024 * 1024 + 7}) {
      SCOPED_TRACE(::testing::Message() << total << (withSha256 ? " with SHA-256" : " MD5 only"));
      BackgroundDigest digest;
      ASSERT_TRUE(digest.Start(withSha256));
      const StreamDigests expected = FeedRandom(digest, total, static_cast<unsigned>(total));
      const StreamDigests got = digest.Finish();
      EXPECT_EQ(got.md5Hex, expected.md5Hex);
      EXPECT_EQ(got.sha256Hex, withSha256 ? expected.sha256Hex : "");
      EXPECT_EQ(got.bytes, total);
    }
  }
}

// Known answers, so that the two engines cannot be swapped unnoticed.
TEST(BackgroundDigestTest, KnownAnswersOfAbc) {
  BackgroundDigest digest;
  ASSERT_TRUE(digest.Start(true));
  digest.Feed("abc", 3);
  const StreamDigests got = digest.Finish();
  EXPECT_EQ(got.md5Hex, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(got.sha256Hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The hashing thread is held before its first block while the producer fills
// the ring to the last byte, so the ring is full when the object is destroyed
// unfinished; the thread is let go while the destruction runs.
TEST(BackgroundDigestTest, AbandonedWithAFullRingStopsItsThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto md5 = std::make_unique<BackgroundDigest>([released] { released.wait(); });
  ASSERT_TRUE(md5->Start());
  // Exactly the ring's size fits without waiting for the held thread.
  const std::string bytes(BackgroundDigest::kRingBytes, 'z');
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

TEST(BackgroundDigestTest, NotStartedGivesNoDigest) {
  BackgroundDigest digest;
  digest.Feed("abc", 3);
  const StreamDigests got = digest.Finish();
  EXPECT_EQ(got.md5Hex, "");
  EXPECT_EQ(got.sha256Hex, "");
  EXPECT_EQ(got.bytes, 0u);
}

}  // namespace
}  // namespace zarvek::installer
