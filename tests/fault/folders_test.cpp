// Folders the installer cannot use: an install folder that is read-only
// (found before anything is downloaded),
// that cannot be created, or that is a file; a read-only temporary folder.
// Read-only means a read-only mount in the test's private namespace, which
// holds for root too.
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "fault_fixture.h"
#include "install_test_support.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;

using FoldersTest = FaultTest;

TEST_F(FoldersTest, UnusableFoldersEndWithTheirText) {
  StartWithZip();
  PrivateMounts* mounts = Mounts();
  if (IsSkipped()) return;
  const std::string readOnly = dir_ / "read-only";
  fs::create_directories(readOnly + "/Applications");
  fs::create_directories(readOnly + "/tmp");
  std::string error;
  ASSERT_TRUE(mounts->MakeReadOnly(readOnly, error)) << error;
  WriteFile(dir_ / "a-file", "not a folder");
  struct Case {
    const char* name;
    std::string installDir;
    std::string tempDir;
    std::string outcome;  // standard output starts with this; empty: it is empty
    std::string text;     // standard output or error holds this
    std::size_t packageRequests;
  };
  const Case cases[] = {
      // Found before the download, with the folder and the reason.
      {"install folder read-only", readOnly + "/Applications", tempDir(),
       "failed (exit 4): The installation folder could not be created. Make sure you can write "
       "to the Applications folder. (" + readOnly + "/Applications: Read-only file system)\n",
       "The installation folder could not be created.", 0},
      {"install folder cannot be created", readOnly + "/Applications/Sub", tempDir(),
       "failed (exit 4): The installation folder could not be created. Make sure you can write "
       "to the Applications folder. (" + readOnly + "/Applications/Sub: Read-only file system)\n",
       "The installation folder could not be created.", 0},
      {"install folder is a file", dir_ / "a-file", tempDir(), "",
       "The install folder '" + dir_ / "a-file" + "' exists and is not a folder.", 0},
      {"temporary folder read-only", installDir(), readOnly + "/tmp",
       "failed (exit 4): Cannot create temporary folder " + readOnly +
           "/tmp/ZarvekInstaller: Read-only file system\n",
       "Cannot create temporary folder " + readOnly + "/tmp/ZarvekInstaller", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextRow();
    ASSERT_TRUE(service_->Control("clear-records", {}));
    installDir_ = c.installDir;
    tempDir_ = c.tempDir;
    const Outcome run = Run({"--no-launch"});
    EXPECT_EQ(run.exitCode, 4) << run.out << run.err;
    EXPECT_EQ(run.out.rfind(c.outcome, 0), 0u) << run.out;
    EXPECT_EQ(run.out.empty(), c.outcome.empty()) << run.out;
    ASSERT_FALSE(c.text.empty());
    EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << run.out << run.err;
    EXPECT_EQ(PackageRequests(), c.packageRequests);
  }
}

}  // namespace
}  // namespace zarvek::testing
