#include "platform/running_application.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/bundle.h"
#include "platform/unique_fd.h"

namespace zarvek::installer::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDeletedSuffix = " (deleted)";

struct ProcessStat {
  char state = '?';
  pid_t processGroup = 0;
  std::uint64_t startTime = 0;
};

// The pidfd calls by number: some C libraries declare them without C linkage
// for C++ or not at all.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int PidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

std::string ProcPath(pid_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// State (field 3), process group (field 5) and start time (field 22) of
// /proc/<pid>/stat. The command name (field 2) may hold spaces and
// parentheses, so fields are counted from its last closing parenthesis.
std::optional<ProcessStat> ReadProcessStat(pid_t pid) {
  std::ifstream in(ProcPath(pid, "stat"));
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  ProcessStat stat;
  std::string skipped;
  if (!(fields >> stat.state >> skipped >> stat.processGroup)) return std::nullopt;
  for (int field = 6; field < 22; ++field)
    if (!(fields >> skipped)) return std::nullopt;
  if (!(fields >> stat.startTime)) return std::nullopt;
  return stat;
}

// Real user id from the "Uid:" line of /proc/<pid>/status.
std::optional<uid_t> ReadRealUid(pid_t pid) {
  std::ifstream in(ProcPath(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long uid = 0;
    if (fields >> uid) return static_cast<uid_t>(uid);
    return std::nullopt;
  }
  return std::nullopt;
}

// True when path names the file that is the process's executable itself.
bool IsRunningExecutable(pid_t pid, const std::string& path) {
  struct stat running {};
  struct stat named {};
  return ::stat(ProcPath(pid, "exe").c_str(), &running) == 0 && ::stat(path.c_str(), &named) == 0 &&
         running.st_dev == named.st_dev && running.st_ino == named.st_ino;
}

// True when both /proc entries name the same namespace.
bool SameNamespace(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// True when the executable path the process shows names the same file here.
// A process of another mount namespace may show a path that leads to
// another file here; it counts only when it runs the very file at that path.
// A namespace that cannot be read counts as another one.
bool PathMeansTheSameHere(pid_t pid, const std::string& executable) {
  return SameNamespace(ProcPath(pid, "ns/mnt"), "/proc/self/ns/mnt") ||
         IsRunningExecutable(pid, executable);
}

// Which processes a query may see: root sees every user's, anyone else only
// those of the own real user (the ones it may signal).
bool MaySee(pid_t pid) {
  if (::geteuid() == 0) return true;
  return ReadRealUid(pid) == ::getuid();
}

// The path the process was started from. The kernel appends " (deleted)"
// once that name no longer leads to the running file; a file really named
// so is told apart by comparing it with the running one.
std::optional<std::string> ReadExecutablePath(pid_t pid) {
  std::error_code ec;
  std::string target = fs::read_symlink(ProcPath(pid, "exe"), ec).string();
  if (ec || target.empty()) return std::nullopt;
  if (target.size() > kDeletedSuffix.size() && target.ends_with(kDeletedSuffix) &&
      !IsRunningExecutable(pid, target))
    target.resize(target.size() - kDeletedSuffix.size());
  return target;
}

// X.app for an executable at X.app/Contents/MacOS/<file>; nullopt otherwise.
std::optional<std::string> BundlePathOfExecutable(const std::string& executable) {
  fs::path macos = fs::path(executable).parent_path();
  fs::path contents = macos.parent_path();
  fs::path bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" ||
      bundle.extension() != ".app")
    return std::nullopt;
  return bundle.string();
}

std::optional<pid_t> ParsePid(const std::string& name) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Looks bundles up once per query: many processes may share one bundle.
class BundleIdentifiers {
 public:
  bool Matches(const std::string& bundlePath, const std::string& identifier) {
    auto found = cache_.find(bundlePath);
    if (found == cache_.end()) {
      std::optional<Bundle> bundle = Bundle::bundleWithPath(bundlePath);
      found = cache_.emplace(bundlePath, bundle ? bundle->bundleIdentifier() : std::nullopt).first;
    }
    return found->second == identifier;
  }

 private:
  std::map<std::string, std::optional<std::string>> cache_;
};

}  // namespace

RunningApplication::RunningApplication(pid_t pid, pid_t processGroup, std::uint64_t startTime,
                                       std::string bundlePath, std::string executablePath)
    : pid_(pid),
      processGroup_(processGroup),
      startTime_(startTime),
      bundlePath_(std::move(bundlePath)),
      executablePath_(std::move(executablePath)) {}

std::vector<RunningApplication> RunningApplication::runningApplicationsWithBundleIdentifier(
    const std::string& identifier) {
  std::vector<RunningApplication> found;
  if (identifier.empty()) return found;
  BundleIdentifiers bundles;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::optional<pid_t> pid = ParsePid(it->path().filename().string());
    if (!pid || !MaySee(*pid)) continue;
    std::optional<ProcessStat> stat = ReadProcessStat(*pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X') continue;
    std::optional<std::string> executable = ReadExecutablePath(*pid);
    if (!executable) continue;
    std::optional<std::string> bundlePath = BundlePathOfExecutable(*executable);
    if (!bundlePath || !bundles.Matches(*bundlePath, identifier)) continue;
    if (!PathMeansTheSameHere(*pid, *executable)) continue;
    found.push_back(RunningApplication(*pid, stat->processGroup, stat->startTime,
                                       std::move(*bundlePath), std::move(*executable)));
  }
  std::sort(found.begin(), found.end(),
            [](const RunningApplication& a, const RunningApplication& b) {
              return a.startTime_ != b.startTime_ ? a.startTime_ < b.startTime_ : a.pid_ < b.pid_;
            });
  return found;
}

bool RunningApplication::terminate() const { return SendSignal(SIGTERM); }

bool RunningApplication::forceTerminate() const { return SendSignal(SIGKILL); }

// Pins the process with a pidfd, then checks that it is still the one the
// query saw (same start time) before signalling through the pidfd, so a
// reused process id is never signalled. Kernels without pidfds get the same
// check followed by kill(); so do sandboxes that refuse the call.
bool RunningApplication::SendSignal(int signal) const {
  UniqueFd pidfd(PidfdOpen(pid_));
  if (pidfd.get() < 0 && errno != ENOSYS && errno != EPERM) return false;
  std::optional<ProcessStat> stat = ReadProcessStat(pid_);
  if (!stat || stat->startTime != startTime_) return false;
  if (pidfd.get() < 0) return ::kill(pid_, signal) == 0;
  return PidfdSendSignal(pidfd.get(), signal) == 0;
}

}  // namespace zarvek::installer::platform
