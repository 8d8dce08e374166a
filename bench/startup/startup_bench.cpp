// Times process start to the first paint of the window: the installer bundle's
// executable against a minimal Qt Widgets program (a 640x400 QLabel), in
// alternating order on one virtual display (Xvfb), in the same run. Both are
// watched from outside, over X: the window with the child's _NET_WM_PID is
// mapped (MapNotify on the root), then painted (a pixel of its middle row that
// is not the black of the root). The installer runs from a copy of the bundle
// whose service address refuses at once (https://127.0.0.1:1), so its version
// query costs a refused connection and nothing else. Prints the medians and
// the ratio of the paint medians; exit status 1 when that ratio is above 1.5.
//
//   startup_bench [--runs N] [--work DIR] [--keep]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "child_process.h"
#include "installer_copy.h"
#include "platform/bundle.h"
#include "virtual_display.h"
#include "x_windows.h"

namespace {

namespace fs = std::filesystem;
using zarvek::testing::ChildProcess;
using zarvek::testing::TopLevelWindow;
using zarvek::testing::XWindows;
using Clock = std::chrono::steady_clock;

constexpr double kTarget = 1.5;
constexpr int kWindowTimeoutMs = 60000;
constexpr char kRefusingHost[] = "https://127.0.0.1:1";

struct Options {
  int runs = 15;
  std::string work;
  bool keep = false;  // leave the work folder (bundle copy, logs)
};

struct Sample {
  double mapMs = 0;
  double paintMs = 0;
};

struct Contender {
  std::string name;
  std::vector<std::string> argv;
  std::vector<Sample> samples;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      options.runs = std::atoi(argv[++i]);
      if (options.runs < 1) return false;
    } else if (arg == "--work" && i + 1 < argc) {
      options.work = argv[++i];
    } else if (arg == "--keep") {
      options.keep = true;
    } else {
      return false;
    }
  }
  return true;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One start: from just before fork to the mapped and to the painted window
// of the child. The child is killed afterwards and reaped before returning,
// so the next start never meets it.
std::optional<Sample> TimeOneStart(XWindows& windows, const Contender& contender,
                                   const std::vector<std::string>& env, const std::string& log) {
  windows.Pump(0);
  std::size_t nextMap = windows.maps().size();  // maps of earlier runs are not this one's
  std::string error;
  const Clock::time_point start = Clock::now();
  std::unique_ptr<ChildProcess> child = ChildProcess::Start(contender.argv, env, log, error);
  if (!child) {
    std::fprintf(stderr, "startup_bench: %s\n", error.c_str());
    return std::nullopt;
  }
  const auto pid = static_cast<std::uint32_t>(child->pid());
  const Clock::time_point deadline = start + std::chrono::milliseconds(kWindowTimeoutMs);
  std::optional<TopLevelWindow> window;
  std::optional<Clock::time_point> mapped;
  while (Clock::now() < deadline) {
    if (!window) {
      windows.Pump(2);
      for (; nextMap < windows.maps().size() && !mapped; ++nextMap) {
        const XWindows::MapEvent& map = windows.maps()[nextMap];
        if (windows.WindowPid(map.window) == pid) mapped = map.time;
      }
      if (mapped) window = windows.MainWindow(pid);
      continue;
    }
    if (windows.IsPainted(*window)) {
      return Sample{Ms(*mapped - start), Ms(Clock::now() - start)};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::fprintf(stderr, "startup_bench: %s showed no painted window within %d s (log %s)\n",
               contender.name.c_str(), kWindowTimeoutMs / 1000, log.c_str());
  return std::nullopt;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::vector<double> Pick(const std::vector<Sample>& samples, double Sample::*member) {
  std::vector<double> values;
  for (const Sample& s : samples) values.push_back(s.*member);
  return values;
}

void PrintRow(const Contender& c) {
  const std::vector<double> maps = Pick(c.samples, &Sample::mapMs);
  const std::vector<double> paints = Pick(c.samples, &Sample::paintMs);
  std::printf("%-20s %10.1f %8.1f %12.1f %8.1f %8.1f\n", c.name.c_str(), Median(maps),
              *std::min_element(maps.begin(), maps.end()), Median(paints),
              *std::min_element(paints.begin(), paints.end()),
              *std::max_element(paints.begin(), paints.end()));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fputs("usage: startup_bench [--runs N] [--work DIR] [--keep]\n", stderr);
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  const fs::path parent = !options.work.empty() ? fs::path(options.work)
                          : (tmp != nullptr && *tmp != '\0') ? fs::path(tmp)
                                                             : fs::path("/tmp");
  const fs::path work = parent / ("zarvek-startup-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "tmp");

  std::string error;
  const std::string bundle = (work / "Zarvek Installer.app").string();
  if (!zarvek::testing::CopyInstallerBundle(ZARVEK_INSTALLER_BUNDLE, bundle, kRefusingHost,
                                            error)) {
    std::fprintf(stderr, "startup_bench: %s\n", error.c_str());
    return 1;
  }
  const std::optional<zarvek::installer::platform::Bundle> copy =
      zarvek::installer::platform::Bundle::bundleWithPath(bundle);
  auto display = zarvek::testing::VirtualDisplay::Start(error, "1280x800x24",
                                                        (work / "xvfb.log").string());
  std::unique_ptr<XWindows> windows = display ? XWindows::Open(display->name(), error) : nullptr;
  if (!copy || !windows || !windows->WatchRoot(error)) {
    std::fprintf(stderr, "startup_bench: %s\n", error.c_str());
    return 1;
  }
  const std::vector<std::string> env = zarvek::testing::EnvironmentWith(
      {"DISPLAY=" + display->name(), "QT_QPA_PLATFORM=xcb", "TMPDIR=" + (work / "tmp").string(),
       "LANGUAGE=en", "LC_ALL=C.UTF-8"});

  std::vector<Contender> contenders = {
      {"minimal QLabel", {MINIMAL_WINDOW_PATH}, {}},
      {"Zarvek Installer",
       {copy->executablePath(), "--install-dir", (work / "Applications").string()},
       {}}};
  // One unmeasured start of each fills the page cache; then they alternate.
  bool ok = true;
  for (int round = -1; round < options.runs && ok; ++round) {
    for (Contender& c : contenders) {
      const std::optional<Sample> sample =
          TimeOneStart(*windows, c, env, (work / "child.log").string());
      if (!sample) {
        ok = false;
        break;
      }
      if (round >= 0) c.samples.push_back(*sample);
    }
  }
  windows.reset();
  display.reset();
  std::error_code ec;
  if (!options.keep) fs::remove_all(work, ec);
  if (!ok) return 1;

  std::printf("startup_bench: %d starts each (after one unmeasured), Xvfb 1280x800x24\n",
              options.runs);
  std::printf("%-20s %10s %8s %12s %8s %8s\n", "ms from start", "map med", "min", "paint med",
              "min", "max");
  for (const Contender& c : contenders) PrintRow(c);
  const double ratio = Median(Pick(contenders[1].samples, &Sample::paintMs)) /
                       Median(Pick(contenders[0].samples, &Sample::paintMs));
  std::printf("first paint, installer / minimal (medians): %.2fx (target at most %.1fx)\n", ratio,
              kTarget);
  return ratio <= kTarget ? 0 : 1;
}
