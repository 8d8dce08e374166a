// The live progress line of an unattended run on a terminal: the real
// installer on a pseudo-terminal, a package the service sends at a known
// rate, and the speed and time left the line shows held against that rate.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session_harness.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kRate = 256 * 1024;  // bytes per second the service sends

// One redraw of the live line, as read from the terminal.
struct LiveLine {
  int percent = 0;
  double bytesPerSecond = 0;
  double secondsLeft = 0;
};

// The redraws that show a speed and a time left.
std::vector<LiveLine> LiveLines(const std::string& screen) {
  static const std::regex kLine(
      R"(\[[#.]{30}\] +(\d+)%  ([0-9.]+) (MiB|KiB)/s  (\d+):(\d\d) left)");
  std::vector<LiveLine> lines;
  for (std::sregex_iterator at(screen.begin(), screen.end(), kLine), end; at != end; ++at) {
    const std::smatch& m = *at;
    const double unit = m[3] == "MiB" ? 1024.0 * 1024.0 : 1024.0;
    lines.push_back({std::stoi(m[1]), std::stod(m[2]) * unit,
                     std::stod(m[4]) * 60 + std::stod(m[5])});
  }
  return lines;
}

// The installer's executable run to its end with standard error (and
// standard output) on a fresh pseudo-terminal; what the terminal showed.
// exitCode is -1 when it did not end normally.
// The terminal is the child's controlling terminal, columns wide;
// onOutput (may be empty) sees the terminal and everything shown so far
// after each read.
std::string RunOnTerminal(const std::vector<std::string>& argv,
                          const std::vector<std::string>& environment, int& exitCode,
                          unsigned short columns = 120,
                          const std::function<void(int, const std::string&)>& onOutput = {}) {
  exitCode = -1;
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_col = columns;
  size.ws_row = 24;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return "";
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, STDOUT_FILENO);
    ::dup2(slave, STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(slave);
  std::string screen;
  char buffer[4096];
  while (child > 0) {
    pollfd entry{master, POLLIN, 0};
    if (::poll(&entry, 1, 120000) <= 0) break;
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got > 0) {
      screen.append(buffer, static_cast<size_t>(got));
      if (onOutput) onOutput(master, screen);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO: every holder of the terminal's other side has gone
    }
  }
  ::close(master);
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    exitCode = WEXITSTATUS(status);
  }
  return screen;
}

// The redraws of the live line as the terminal shows them: the text between
// carriage returns, without the erase-to-end-of-line that follows each.
std::vector<std::string> Redraws(const std::string& screen) {
  std::vector<std::string> redraws;
  std::string part;
  std::istringstream in(screen);
  while (std::getline(in, part, '\r')) {
    part = part.substr(0, part.find('\n'));
    const std::size_t erase = part.find("\033[K");
    if (erase != std::string::npos) redraws.push_back(part.substr(0, erase));
  }
  return redraws;
}

// The real installer, unattended, against a service that sends the sample's
// package at kRate.
class ConsoleOnTerminalTest : public SessionTest {
 protected:
  void SetUp() override {
    StartService("Zarvek.zip", {{"number", "1.0.0"}});
    AddZip("Zarvek.zip");
    packageBytes_ = static_cast<double>(fs::file_size(service_->packageDir() + "/Zarvek.zip"));
    ASSERT_TRUE(service_->Control(
        "fault", {{"path", "/dl/Zarvek.zip"}, {"fault", "slow"}, {"rate", kRate}}));
    const std::string bundle = dir_ / "Zarvek Installer.app";
    MakeInstallerBundle(bundle, INSTALLER_PATH,
                        "com.example.zarvekinstaller.pty-" + std::to_string(::getpid()),
                        service_->httpsBase());
    fs::create_directories(dir_ / "runtime");
    fs::create_directories(tempDir());
    executable_ = bundle + "/Contents/MacOS/" + fs::path(INSTALLER_PATH).filename().string();
  }

  std::string Run(int& exitCode, unsigned short columns = 120,
                  const std::function<void(int, const std::string&)>& onOutput = {}) {
    const std::vector<std::string> environment = {
        "PATH=/usr/bin:/bin", "TMPDIR=" + tempDir(), "XDG_RUNTIME_DIR=" + (dir_ / "runtime"),
        "HOME=" + dir_.path(), "TERM=xterm",
        // the copies of the target it looks for are this test's
        "ZARVEK_TARGET_IDENTIFIER=" + sampleIdentifier_};
    return RunOnTerminal({executable_, "--silent", "--no-launch", "--install-dir", installDir(),
                          "--ca-file", service_->caFile()},
                         environment, exitCode, columns, onOutput);
  }

  double packageBytes_ = 0;
  std::string executable_;
};

TEST_F(ConsoleOnTerminalTest, LiveLineShowsTheRealSpeedAndTimeLeft) {
  int exitCode = -1;
  const std::string screen = Run(exitCode);
  EXPECT_EQ(exitCode, 3) << screen;
  const double packageBytes = packageBytes_;

  // Lines of the middle of the download: past the first second's ramp.
  int checked = 0;
  for (const LiveLine& line : LiveLines(screen)) {
    if (line.percent < 20 || line.percent > 80) continue;
    ++checked;
    SCOPED_TRACE(std::to_string(line.percent) + "%");
    EXPECT_GT(line.bytesPerSecond, kRate * 0.5);
    EXPECT_LT(line.bytesPerSecond, kRate * 2.0);
    const double remaining = packageBytes * (1.0 - line.percent / 90.0);
    const double expected = remaining / kRate;
    EXPECT_NEAR(line.secondsLeft, expected, std::max(2.0, expected * 0.5));
  }
  EXPECT_GT(checked, 0) << "no live line with a speed and a time left:\n" << screen;
}

// On a narrow terminal no redraw reaches the last column (where the
// terminal would wrap it onto a new line each time); made wider during the
// download, the line gets its speed and time left back at once.
TEST_F(ConsoleOnTerminalTest, LiveLineFitsTheTerminalAndFollowsItsSize) {
  constexpr unsigned short kNarrow = 40;
  std::size_t redrawsWhenWidened = 0;
  int exitCode = -1;
  const std::string screen = Run(exitCode, kNarrow, [&](int terminal, const std::string& shown) {
    if (redrawsWhenWidened > 0 || LiveLines(shown).size() > 0) return;
    const std::vector<std::string> redraws = Redraws(shown);
    if (redraws.empty() || redraws.back().find("%") == std::string::npos) return;
    if (std::stoi(redraws.back().substr(redraws.back().find(']') + 1)) < 10) return;
    redrawsWhenWidened = redraws.size();
    winsize wide{};
    wide.ws_col = 120;
    wide.ws_row = 24;
    ::ioctl(terminal, TIOCSWINSZ, &wide);  // the terminal's process group hears SIGWINCH
  });
  EXPECT_EQ(exitCode, 3) << screen;
  ASSERT_GT(redrawsWhenWidened, 0u) << "the download never passed 10 %:\n" << screen;
  const std::vector<std::string> redraws = Redraws(screen);
  for (std::size_t i = 0; i < redrawsWhenWidened; ++i) {
    EXPECT_LT(redraws[i].size(), kNarrow) << redraws[i];
  }
  EXPECT_FALSE(LiveLines(screen).empty()) << "no full line after the terminal grew:\n" << screen;
}

}  // namespace
}  // namespace zarvek::testing
