// Runs of the real installer bundle against the reference maker service
// under faults of the machine and the network. Each test gets a private
// folder with an install folder and a temporary folder; faults that need
// the kernel's help (tmpfs, read-only mounts, tracing) skip with its reason
// when it refuses.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "installer_process.h"
#include "private_mounts.h"
#include "session_harness.h"

namespace zarvek::testing {

// Ended: no such process, or a zombie nobody has reaped yet.
bool Gone(pid_t pid);

// ditto SRC DST: the copy of the extracted bundle (not `ditto -x -k`).
bool IsBundleCopy(const std::vector<std::string>& arguments);

class FaultTest : public SessionTest {
 protected:
  FaultTest();

  // The service with one release serving a ZIP of the sample app (about
  // 1.6 MB) as Zarvek.zip, and the installer bundle pointed at it.
  void StartWithZip(nlohmann::json release = nlohmann::json::object());
  // The installer's bundle with config.plist naming `base` for every host.
  void MakeInstallerBundle(const std::string& base);
  std::string executable() const;

  // The namespace of this test's private mounts; skips the test (the caller
  // returns when IsSkipped()) when the kernel refuses.
  PrivateMounts* Mounts();
  // Marks the test skipped with `reason`; the caller returns when IsSkipped().
  void Skip(const std::string& reason) { GTEST_SKIP() << reason; }

  // `--silent --install-dir <installDir_> --ca-file <caFile_>` and flags,
  // with TMPDIR=<tempDir_>; waits for the end. Launch without `silent` runs
  // the windowed installer (Qt's offscreen platform unless the options name
  // another) and returns at once.
  Outcome Run(const std::vector<std::string>& flags, LaunchOptions options = {});
  std::unique_ptr<InstallerProcess> Launch(const std::vector<std::string>& flags,
                                           LaunchOptions options = {}, bool silent = true);

  // An older copy of the sample app at installedPath() with a file only it has.
  void InstallOldCopy();
  // Every entry below root: relative path -> kind and content (file bytes'
  // size and hash, link target), for whole-tree comparisons.
  std::map<std::string, std::string> Tree(const std::string& root) const;
  // Names in the install folder other than the application.
  std::vector<std::string> Leftovers() const;
  std::string installedPath() const { return installDir_ + "/Zarvek.app"; }
  // The package as the installer's temporary folder would hold it.
  std::string packagePath() const { return tempDir_ + "/ZarvekInstaller/Zarvek.zip"; }
  // Files named insDowCurlDebug_* in the installer's temporary folder.
  std::vector<std::string> Traces() const;
  // Requests the service saw for the package.
  std::size_t PackageRequests() const;

  std::string installDir_;
  std::string tempDir_;
  std::string caFile_;
  // Where the test reads tempDir_ and installDir_ (through the namespace
  // when they are private mounts).
  std::string Seen(const std::string& path) const;

 private:
  std::unique_ptr<PrivateMounts> mounts_;
  int runs_ = 0;
};

}  // namespace zarvek::testing
