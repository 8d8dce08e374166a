// The HFS+ catalog reader of hdiutil, fed the raw volume through a pipe as
// attach feeds it from 7-Zip.
#include "hfs_catalog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace {

using zarvek::testing::ReadFile;
using zarvek::testing::TempDir;
using zarvek::tools::HfsHardLink;
using zarvek::tools::ReadHfsHardLinks;

std::string TestData(const std::string& relative) {
  return ReadFile(std::string(ZARVEK_TEST_DATA_DIR) + "/" + relative);
}

// The raw HFS+ volume inside a test disk image, as 7-Zip extracts it.
std::string HfsVolumeOf(const std::string& image) {
  TempDir dir;
  const std::string command = "7zz e -tdmg -o'" + dir.path() + "' '" + ZARVEK_TEST_DATA_DIR +
                              "/" + image + "' '*.hfs' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return "";
  return ReadFile(dir / "4.hfs");
}

// Runs the reader on bytes written into a pipe by a second thread; the reader
// may stop reading early, so the writer ignores a closed pipe.
bool ReadThroughPipe(const std::string& bytes, std::vector<HfsHardLink>& links,
                     std::string& error) {
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::thread writer([&bytes, fd = fds[1]] {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fd);
  });
  const bool ok = ReadHfsHardLinks(fds[0], links, error);
  close(fds[0]);
  writer.join();
  return ok;
}

void PutBe32(std::string& bytes, std::size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (24 - 8 * i));
}

TEST(HfsCatalog, ReadsHardLinksAndRefusesDamagedVolumes) {
  const std::string volume = HfsVolumeOf("keramics/hfsplus_zlib.dmg");
  ASSERT_GT(volume.size(), 1u << 20);
  constexpr std::size_t kBlockSize = 1024 + 40;
  std::string hugeBlocks = volume;  // 20 catalog blocks of 4 GiB - 4 KiB
  PutBe32(hugeBlocks, kBlockSize, 0xfffff000u);
  std::string noBlockSize = volume;
  PutBe32(noBlockSize, kBlockSize, 0);

  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    const char* error;
  };
  const Case cases[] = {
      {"the keramics volume", volume, true, ""},
      {"cut before its catalog", volume.substr(0, 64 * 1024), false,
       "HFS+ volume ends before its catalog"},
      {"not HFS+", std::string(4096, '\0'), false, "not an HFS+ volume"},
      // A catalog that would need tens of GiB of memory is refused before
      // anything is allocated for it (found by fuzzing: 72 GiB).
      {"fuzz regression: catalog of 72 GiB",
       TestData("fuzz-regressions/hfs-catalog-72-gib-block-size.hfs"), false,
       "HFS+ catalog is too large"},
      {"catalog of 80 GiB", hugeBlocks, false, "HFS+ catalog is too large"},
      {"block size 0", noBlockSize, false, "HFS+ catalog is fragmented beyond its first extents"},
  };
  for (const Case& c : cases) {
    std::vector<HfsHardLink> links;
    std::string error;
    EXPECT_EQ(ReadThroughPipe(c.bytes, links, error), c.ok) << c.name << ": " << error;
    EXPECT_EQ(error, c.error) << c.name;
    if (c.ok) {
      bool found = false;
      for (const HfsHardLink& link : links) found |= link.path == "file_hardlink1";
      EXPECT_TRUE(found) << c.name;
    }
  }
}

}  // namespace
