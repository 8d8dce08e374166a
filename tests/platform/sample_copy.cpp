/*
 * Builds throwaway bundles and starts the sample program from them as child processes that a test
 * can question and end. A copy's stdout is a pipe: the constructor forks and keeps the read end,
 * and WaitReady and Ping read the program's answers from it line by line. WaitReady must come
 * first, because an earlier Ping would read "ready" where it expects "pong". The free functions
 * read /proc to compare start times and to see whether a process has ended.
 */
#include "sample_copy.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "plist_builder.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kPatience{30};

std::string StatLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  return line;
}

std::uint64_t StartTimeOf(pid_t pid) {
  std::string line = StatLine(pid);
  // The program name in field 2 may itself hold spaces and brackets, so counting starts after the
  // last ')', where field 3 comes next. The loop then makes 20 reads and leaves field 22, the
  // start time, in field.
  std::istringstream fields(line.substr(line.rfind(')') + 1));
  std::string field;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
  }
  return std::stoull(field);
}

// Clock ticks since boot, counted as start times are.
std::uint64_t UptimeTicks() {
  std::ifstream in("/proc/uptime");
  std::string seconds;
  in >> seconds;
  std::size_t dot = seconds.find('.');
  // /proc/uptime gives two decimals, so whole numbers are enough: "12.34" becomes 1234
  // centiseconds, which is 1234 ticks at 100 ticks a second.
  std::uint64_t centiseconds =
      std::stoull(seconds.substr(0, dot)) * 100 + std::stoull(seconds.substr(dot + 1, 2));
  return centiseconds * static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)) / 100;
}

}  // namespace

void CopySampleProgram(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  fs::copy_file(SAMPLE_PROCESS_PATH, path);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

std::string MakeSampleBundle(const std::string& root, const std::string& name,
                             const std::string& identifier, const std::string& executableFolder) {
  std::string bundle = root + "/" + name;
  fs::create_directories(bundle + "/Contents/MacOS");
  WriteDictPlist(bundle + "/Contents/Info.plist", {{"CFBundleIdentifier", identifier},
                                                   {"CFBundleExecutable", std::string("Sample")}});
  CopySampleProgram(bundle + "/" + executableFolder + "/Sample");
  return bundle;
}

SampleCopy::SampleCopy(const std::string& executable, const std::string& mode,
                       std::optional<uid_t> asUser)
    : SampleCopy(executable, mode, SampleStart{asUser, 0, {}}) {}

SampleCopy::SampleCopy(const std::string& executable, const std::string& mode,
                       const SampleStart& start) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> argv = {const_cast<char*>(executable.c_str()), const_cast<char*>(mode.c_str()),
                             nullptr};
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(pipe[1], STDOUT_FILENO);
    if (::setpgid(0, start.processGroup) != 0) ::_exit(124);
    if (start.beforeExec) {
      if (int status = start.beforeExec(); status != 0) ::_exit(status);
    }
    const std::optional<uid_t> asUser = start.asUser;
    // Groups go first and the user id last, because after setuid to an ordinary user the other two
    // calls would be refused.
    if (asUser &&
        (::setgroups(0, nullptr) != 0 || ::setgid(*asUser) != 0 || ::setuid(*asUser) != 0))
      ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe[1]);
  output_ = pipe[0];
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

SampleCopy::~SampleCopy() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Reap();
  }
  if (output_ >= 0) ::close(output_);
}

bool SampleCopy::ReadLine(const std::string& expected) {
  std::string line;
  const Clock::time_point deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    pollfd readable{output_, POLLIN, 0};
    int remaining = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    // The deadline may pass after the loop's check, and a negative timeout would make poll wait
    // forever, hence the floor of 0.
    if (::poll(&readable, 1, std::max(remaining, 0)) <= 0) continue;
    char c = 0;
    // One byte at a time, so that nothing after the newline is taken from the next ReadLine.
    ssize_t got = ::read(output_, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (c == '\n') return line == expected;
    line += c;
  }
  return false;
}

bool SampleCopy::WaitReady() { return ReadLine("ready"); }

// An ended but unreaped copy still accepts the signal, so the missing answer is what shows that it
// is gone: the read meets end of file.
bool SampleCopy::Ping() { return ::kill(pid_, SIGUSR1) == 0 && ReadLine("pong"); }

int SampleCopy::Reap() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

void SampleCopy::WaitUntilEnded() {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

bool WaitUntil(const std::function<bool()>& condition) {
  const Clock::time_point deadline = Clock::now() + kPatience;
  while (!condition()) {
    if (Clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void WaitPastStartOf(pid_t pid) {
  const std::uint64_t start = StartTimeOf(pid);
  // Strictly greater, because start times are cut to whole ticks: a copy started within the same
  // tick would look equally old.
  WaitUntil([start] { return UptimeTicks() > start; });
}

char ProcessState(pid_t pid) {
  std::string line = StatLine(pid);
  std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return '\0';
  return line[close + 2];
}

}  // namespace zarvek::testing
