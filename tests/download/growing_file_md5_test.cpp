#include "download/growing_file_md5.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>

#include "download/md5_file.h"
#include "test_folder.h"

namespace zarvek::installer {
namespace {

class GrowingFileMd5Test : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = folder_.path() + "/growing.bin";
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Appends `total` pseudo-random bytes in blocks of random size, publishing
  // after each as the download's writer does.
  std::uint64_t Append(GrowingFileMd5& md5, std::uint64_t total, unsigned seed) {
    std::mt19937 random(seed);
    std::string block;
    std::uint64_t written = 0;
    while (written < total) {
      const std::size_t size = std::min<std::uint64_t>(total - written, 1 + random() % 70000);
      block.resize(size);
      for (char& c : block) c = static_cast<char>(random());
      EXPECT_EQ(::write(fd_, block.data(), size), static_cast<ssize_t>(size));
      written += size;
      md5.Published(written);
    }
    return written;
  }

  TestFolder folder_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(GrowingFileMd5Test, DigestEqualsTheDigestOfTheFile) {
  for (std::uint64_t total : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{5} * 1024 * 1024 + 7}) {
    SCOPED_TRACE(total);
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    ASSERT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
    GrowingFileMd5 md5;
    ASSERT_TRUE(md5.Start(fd_));
    const std::uint64_t written = Append(md5, total, static_cast<unsigned>(total));
    EXPECT_EQ(md5.Finish(written), Md5HexOfFile(path_));
  }
}

TEST_F(GrowingFileMd5Test, FileShorterThanPublishedGivesNoDigest) {
  GrowingFileMd5 unpublished;  // never started: the bytes are written, not yet announced
  const std::uint64_t written = Append(unpublished, 3 * 1024 * 1024, 7);
  // Someone cut the file behind the writer's back before the hasher saw it.
  ASSERT_EQ(::ftruncate(fd_, static_cast<off_t>(written / 2)), 0);
  GrowingFileMd5 md5;
  ASSERT_TRUE(md5.Start(fd_));
  md5.Published(written);
  EXPECT_EQ(md5.Finish(written), "");
}

TEST_F(GrowingFileMd5Test, AbandonedWithoutFinishStopsItsThread) {
  auto md5 = std::make_unique<GrowingFileMd5>();
  ASSERT_TRUE(md5->Start(fd_));
  Append(*md5, 1024 * 1024, 3);
  md5.reset();  // joins; a hang here fails the test by its time-out
  SUCCEED();
}

TEST_F(GrowingFileMd5Test, BadDescriptorDoesNotStart) {
  GrowingFileMd5 md5;
  EXPECT_FALSE(md5.Start(-1));
  md5.Published(10);
  EXPECT_EQ(md5.Finish(10), "");
}

}  // namespace
}  // namespace zarvek::installer
