/*
 * Sets up the service, the bundle and the command line of a fault test, and reads back what a run
 * left on disk. StartWithZip comes before a run, since it sets the CA file and makes the bundle
 * that Launch starts. Once Mounts has made a namespace, Launch puts the installer in it and Seen
 * turns a path into one that reaches the same files from the test. The folder listings come back
 * empty, without an exception, when the folder is missing.
 */
#include "fault_fixture.h"

#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "install_test_support.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;

std::string Sha256OfFile(const std::string& path) {
  const std::string data = ReadFile(path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::ostringstream hex;
  for (unsigned int i = 0; i < length; ++i) {
    // The cast makes the stream print a number, not a character, and the width is set for each
    // byte because it lasts for one output: 10 gives 0a.
    hex << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(digest[i]);
  }
  return hex.str();
}

}  // namespace

FaultTest::FaultTest()
    : installDir_(installDir()), tempDir_(tempDir()) {
  fs::create_directories(dir_ / "runtime");
}

bool Gone(pid_t pid) {
  // Read without exceptions: the process may end while its stat is read.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name stands in parentheses and may hold one itself, so the state is read after the
  // last: in 42 (a) b) Z 1 that is Z, a zombie. A process that no longer exists leaves stat empty,
  // so nothing is found and it counts as ended.
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
}

bool IsBundleCopy(const std::vector<std::string>& arguments) {
  return arguments.size() == 3 && fs::path(arguments[0]).filename() == "ditto" &&
         arguments[1].find("/extract_") != std::string::npos;
}

void FaultTest::StartWithZip(nlohmann::json release) {
  if (!release.contains("number")) release["number"] = "2.0.0";
  // The package is made in the service's folder once it runs.
  StartService("Zarvek.zip", release);
  ASSERT_TRUE(service_);
  AddZip("Zarvek.zip");
  caFile_ = service_->caFile();
  MakeInstallerBundle(service_->httpsBase());
}

void FaultTest::MakeInstallerBundle(const std::string& base) {
  // Qualified, because the member of the same name hides the free function.
  zarvek::testing::MakeInstallerBundle(dir_ / "Zarvek Installer.app", INSTALLER_PATH,
                                       "com.example.zarvekinstaller.fault-" + std::to_string(::getpid()),
                                       base);
}

std::string FaultTest::executable() const {
  return dir_ / ("Zarvek Installer.app/Contents/MacOS/" +
                 fs::path(INSTALLER_PATH).filename().string());
}

PrivateMounts* FaultTest::Mounts() {
  if (mounts_) return mounts_.get();
  std::string reason;
  mounts_ = PrivateMounts::Create(reason);
  // Skip returns only from itself, so this function goes on to return null, and a later call tries
  // again.
  if (!mounts_) Skip(reason);
  return mounts_.get();
}

std::string FaultTest::Seen(const std::string& path) const {
  return mounts_ ? mounts_->Inside(path) : path;
}

std::unique_ptr<InstallerProcess> FaultTest::Launch(const std::vector<std::string>& flags,
                                                    LaunchOptions options, bool silent) {
  std::vector<std::string> arguments = {"--install-dir", installDir_};
  if (silent) arguments.insert(arguments.begin(), "--silent");
  if (!caFile_.empty()) arguments.insert(arguments.end(), {"--ca-file", caFile_});
  arguments.insert(arguments.end(), flags.begin(), flags.end());
  // Goes in front of the caller's options.arguments, so Run with --no-launch gives --silent,
  // --install-dir, --ca-file and then --no-launch.
  options.arguments.insert(options.arguments.begin(), arguments.begin(), arguments.end());
  // emplace keeps a key that is already there, so what a test sets in options wins over these
  // defaults.
  options.environment.emplace("TMPDIR", tempDir_);
  options.environment.emplace("XDG_RUNTIME_DIR", dir_ / "runtime");
  options.environment.emplace("ZARVEK_VOLUMES_DIR", dir_ / "volumes");
  options.environment.emplace("ZARVEK_TARGET_IDENTIFIER", targetIdentifier());
  options.environment.emplace("QT_QPA_PLATFORM", "offscreen");
  if (options.mounts == nullptr) options.mounts = mounts_.get();
  const fs::path output = fs::path(dir_ / ("run-" + std::to_string(++runs_)));
  fs::create_directories(output);
  return InstallerProcess::Launch(executable(), options, output.string());
}

Outcome FaultTest::Run(const std::vector<std::string>& flags, LaunchOptions options) {
  Outcome outcome;
  std::unique_ptr<InstallerProcess> process = Launch(flags, std::move(options));
  if (process) {
    EXPECT_TRUE(process->Wait(outcome)) << "the installer did not end";
  }
  return outcome;
}

void FaultTest::InstallOldCopy() {
  // Mount first: a later mount on the install folder would hide the copy made here.
  const std::string app = Seen(installedPath());
  MakeSampleApp(app);
  WriteFile(app + "/Contents/Resources/old-only.txt", "old");
}

std::map<std::string, std::string> FaultTest::Tree(const std::string& root) const {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // Not fs::relative: a path through /proc/<pid>/root does not resolve here.
    const std::string name = it->path().string().substr(root.size() + 1);
    // Links are tested first because is_directory follows them: a link to a folder would be
    // recorded as a folder.
    if (it->is_symlink()) {
      tree[name] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[name] = "folder";
    } else {
      tree[name] = "file " + std::to_string(it->file_size()) + " " + Sha256OfFile(it->path());
    }
  }
  return tree;
}

std::vector<std::string> FaultTest::Leftovers() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(Seen(installDir_), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != "Zarvek.app") names.push_back(name);
  }
  // Directory order is unspecified; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> FaultTest::Traces() const {
  std::vector<std::string> traces;
  std::error_code ec;
  for (fs::directory_iterator it(Seen(tempDir_ + "/ZarvekInstaller"), ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("insDowCurlDebug_"))
      traces.push_back(it->path().string());
  }
  return traces;
}

std::size_t FaultTest::PackageRequests() const { return service_->Records("/dl/Zarvek.zip").size(); }

}  // namespace zarvek::testing
