// A file system that runs out of room: under the package download (the
// installer's temporary folder) and under the copy into the install folder.
// Each folder is a small tmpfs in the test's private mount namespace.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fault_fixture.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;

using DiskFullTest = FaultTest;

// The temporary folder too small for the package: refused from the size the
// server announces before a byte is written, or, when the answer announces
// no size (chunked), stopped when the disk fills. Either way one request,
// no package left, the attempt's trace kept and sent to the maker.
TEST_F(DiskFullTest, DownloadIntoAFullTemporaryFolder) {
  StartWithZip();
  PrivateMounts* mounts = Mounts();
  if (IsSkipped()) return;
  const auto zipBytes = fs::file_size(service_->packageDir() + "/Zarvek.zip");
  const std::string needed = std::to_string((zipBytes + 999999) / 1000000);
  struct Case {
    const char* name;
    std::size_t tmpfsBytes;
    const char* fault;
    std::string outcome;  // the whole outcome line
  };
  const Case cases[] = {
      {"room enough", 16 * kMiB, "none",
       "installed (exit 3): " + installedPath() + " version 2.0.0\n"},
      {"announced size over the free space", kMiB, "none",
       "failed (exit 4): Not enough disk space: the package needs " + needed +
           " MB, 1 MB are free.\n"},
      {"no size announced, the disk fills", kMiB, "chunked",
       "failed (exit 4): Not enough disk space: the disk became full while the package was "
       "downloading.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextRow();
    fs::remove_all(Seen(tempDir_ + "/ZarvekInstaller"));
    std::string error;
    ASSERT_TRUE(mounts->MountTmpfs(tempDir_, c.tmpfsBytes, error)) << error;
    ASSERT_TRUE(service_->Control("clear-records", {}));
    ASSERT_TRUE(service_->Control("fault", {{"path", "/dl/Zarvek.zip"}, {"fault", c.fault}}));

    const Outcome run = Run({"--no-launch"});
    EXPECT_EQ(run.out, c.outcome) << run.err;
    EXPECT_EQ(PackageRequests(), 1u);
    if (run.exitCode == 3) continue;
    EXPECT_FALSE(fs::exists(Seen(packagePath())));
    const std::vector<std::string> traces = Traces();
    ASSERT_EQ(traces.size(), 1u);
    const std::string trace = ReadFile(traces.front());
    EXPECT_NE(trace.find("GET /dl/Zarvek.zip"), std::string::npos) << trace;
    const auto uploads = service_->WaitForRecords("/api/v1/upload/report", 1);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads.front()["payload"]["file"].value("text", ""), trace);
    const std::vector<std::string> closing = ClosingRecords(Reports());
    ASSERT_FALSE(closing.empty());
    EXPECT_EQ("install:2:" + c.outcome.substr(17, c.outcome.size() - 18), closing.back());
  }
}

// The install folder runs full while the new copy is made beside the old
// one: the old application stays whole and opens; nothing is left beside
// it; once there is room the next run installs.
TEST_F(DiskFullTest, CopyIntoAFullInstallFolder) {
  StartWithZip();
  PrivateMounts* mounts = Mounts();
  if (IsSkipped()) return;
  std::string error;
  fs::create_directories(installDir_);
  // Room for one copy of the sample (1.6 MB), not two.
  ASSERT_TRUE(mounts->MountTmpfs(installDir_, 2560 * 1024, error)) << error;
  InstallOldCopy();
  const auto oldTree = Tree(Seen(installedPath()));

  const Outcome failed = Run({"--no-launch"});
  EXPECT_EQ(failed.exitCode, 4);
  EXPECT_EQ(failed.out.rfind("failed (exit 4): Failed to copy app bundle: ", 0), 0u)
      << failed.out;
  EXPECT_NE(failed.out.find("No space left on device"), std::string::npos) << failed.out;
  EXPECT_EQ(Tree(Seen(installedPath())), oldTree);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});

  const Outcome opened = Run({"--if-installed=open"});
  EXPECT_EQ(opened.out, "opened (exit 3): " + installedPath() + "\n") << opened.err;
  EXPECT_TRUE(RunUntil([this] { return Launches().size() == 1; }, 30000));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});

  ASSERT_TRUE(mounts->MountTmpfs(installDir_, 16 * kMiB, error)) << error;
  const Outcome installed = Run({"--no-launch"});
  EXPECT_EQ(installed.exitCode, 3) << installed.out << installed.err;
  EXPECT_FALSE(fs::exists(Seen(installedPath() + "/Contents/Resources/old-only.txt")));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zarvek::testing
