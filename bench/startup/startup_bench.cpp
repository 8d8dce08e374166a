// Times process start to the first paint of the window: the installer bundle's
// executable against a minimal Qt Widgets program (a 640x400 QLabel), in
// alternating order on one virtual display (Xvfb), in the same run. Both are
// watched from outside, over X: the window with the child's _NET_WM_PID is
// mapped (MapNotify on the root), then painted (a pixel of its middle row that
// is not the black of the root). Prints the medians and the ratio of the paint
// medians; exit status 1 when that ratio is above 1.5.
//
// Where the installer's copy of the bundle points:
// - by default at https://127.0.0.1:1, which refuses at once: its version
//   query costs a refused connection and nothing else;
// - with --slow-server S at a reference maker service started here (HTTPS on
//   loopback, its test CA given with --ca-file) whose version answer waits S
//   seconds. Each installer is killed once its window is painted, while its
//   query still waits. On the unmeasured first start the carousel is also
//   watched while the query waits: the pictures of its area about 1.5, 4.5
//   and 7.5 s after the map must all differ (slides 1, 2, 3), or the exit
//   status is 1 as well.
//
//   startup_bench [--runs N] [--slow-server S] [--work DIR] [--keep]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "installer_copy.h"
#include "picture_difference.h"
#include "platform/bundle.h"
#include "virtual_display.h"
#include "x_windows.h"

namespace {

namespace fs = std::filesystem;
using zarvek::testing::ChildProcess;
using zarvek::testing::MeanChannelDifference;
using zarvek::testing::TopLevelWindow;
using zarvek::testing::XWindows;
using Clock = std::chrono::steady_clock;

constexpr double kTarget = 1.5;
constexpr int kWindowTimeoutMs = 60000;
constexpr char kRefusingHost[] = "https://127.0.0.1:1";
constexpr int kServiceStartMs = 30000;
constexpr char kServiceReady[] = "zarvek-maker-service ready ";
constexpr int kMaxDelaySeconds = 600;  // the service's limit for delayMs

// The carousel: the top 640x335 of the 640x400 window (src/app/window_layout.cpp),
// a new slide every 3 s. Its pictures are taken between the turns.
constexpr int kCarouselHeight = 335;
constexpr double kCarouselPicturesAt[] = {1.5, 4.5, 7.5};  // s after the map
constexpr int kCarouselSampleMs = 50;
// Mean absolute difference per colour channel (0-255) above which two
// pictures show different slides; a repaint of the same slide gives 0.
constexpr double kSlideDifference = 4.0;

struct Options {
  int runs = 21;
  std::optional<double> slowServerSeconds;
  std::string work;
  bool keep = false;  // leave the work folder (bundle copy, logs, service state)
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

// Runs once the window is painted, before the child is killed; false fails
// the benchmark.
using AfterPaint =
    std::function<bool(XWindows&, const XWindows::FirstPaint&, Clock::time_point start)>;

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      options.runs = std::atoi(argv[++i]);
      if (options.runs < 1) return false;
    } else if (arg == "--slow-server" && i + 1 < argc) {
      char* end = nullptr;
      const double seconds = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0' || !(seconds > 0) || seconds > kMaxDelaySeconds) {
        return false;
      }
      options.slowServerSeconds = seconds;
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
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The reference maker service, its own state folder under the work folder,
// any free loopback ports, one release whose version answer waits.
struct SlowService {
  std::unique_ptr<ChildProcess> process;
  std::string httpsBase;
  std::string caFile;

  ~SlowService() {
    // SIGTERM ends its waiting answers too; the ChildProcess reaps it.
    if (process) zarvek::testing::EndProcess(process->pid());
  }
};

std::unique_ptr<SlowService> StartSlowService(const fs::path& work, double seconds,
                                              std::string& error) {
  const fs::path state = work / "service";
  fs::create_directories(state);
  const nlohmann::json scenario = {
      {"releases",
       nlohmann::json::array({{{"delayMs", std::llround(seconds * 1000)}, {"number", "1.0.0"}}})}};
  const std::string config = (work / "service-scenario.json").string();
  std::ofstream(config) << scenario.dump() << "\n";
  const std::string log = (work / "service.log").string();
  auto service = std::make_unique<SlowService>();
  service->process = ChildProcess::Start(
      {MAKER_SERVICE_PATH, "--state-dir", state.string(), "--https-port", "0", "--http-port",
       "0", "--config", config},
      zarvek::testing::EnvironmentWith({}), log, error);
  if (!service->process) return nullptr;
  // It prints one line, with its ports and CA file, once both listeners are up.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kServiceStartMs);
  while (Clock::now() < deadline && service->process->Running()) {
    std::ifstream file(log);
    for (std::string line; std::getline(file, line);) {
      if (line.rfind(kServiceReady, 0) != 0) continue;
      const nlohmann::json ready =
          nlohmann::json::parse(line.substr(std::strlen(kServiceReady)), nullptr, false);
      if (!ready.is_object()) break;
      service->httpsBase = ready.value("httpsBase", "");
      service->caFile = ready.value("caFile", "");
      if (service->httpsBase.empty() || service->caFile.empty()) break;
      return service;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error = "the reference maker service did not come up (log " + log + ")";
  return nullptr;
}

// One start: from just before fork to the mapped and to the painted window
// of the child; then afterPaint, if given. The child is killed afterwards and
// reaped before returning, so the next start never meets it.
std::optional<Sample> TimeOneStart(XWindows& windows, const Contender& contender,
                                   const std::vector<std::string>& env, const std::string& log,
                                   const AfterPaint& afterPaint) {
  windows.Pump(0);
  const std::size_t firstMap = windows.maps().size();  // earlier runs' maps are not this one's
  std::string error;
  const Clock::time_point start = Clock::now();
  std::unique_ptr<ChildProcess> child = ChildProcess::Start(contender.argv, env, log, error);
  if (!child) {
    std::fprintf(stderr, "startup_bench: %s\n", error.c_str());
    return std::nullopt;
  }
  const std::optional<XWindows::FirstPaint> paint =
      windows.WaitForFirstPaint(static_cast<std::uint32_t>(child->pid()), firstMap,
                                start + std::chrono::milliseconds(kWindowTimeoutMs));
  if (!paint) {
    std::fprintf(stderr, "startup_bench: %s showed no painted window within %d s (log %s)\n",
                 contender.name.c_str(), kWindowTimeoutMs / 1000, log.c_str());
    return std::nullopt;
  }
  if (afterPaint && !afterPaint(windows, *paint, start)) return std::nullopt;
  return Sample{Ms(paint->mapped - start), Ms(paint->painted - start)};
}

// Watches the carousel of a painted installer window whose version query
// waits until `answerDue`: its area is captured every 50 ms until 7.5 s
// after the map. True when the pictures at 1.5, 4.5 and 7.5 s differ from
// one another and were all taken before the answer was due. Prints the
// differences and the moments the picture changed; saves the three pictures
// in `work`.
bool CheckCarouselTurns(XWindows& windows, const XWindows::FirstPaint& paint,
                        Clock::time_point answerDue, const fs::path& work) {
  const QRect area(paint.window.geometry.x(), paint.window.geometry.y(),
                   paint.window.geometry.width(), kCarouselHeight);
  std::vector<QImage> pictures;
  std::vector<double> changes;  // s after the map
  QImage shown;
  std::string error;
  Clock::time_point lastCapture = paint.mapped;
  while (pictures.size() < std::size(kCarouselPicturesAt)) {
    QImage image;
    if (!windows.Capture(area, image, error)) {
      std::fprintf(stderr, "startup_bench: carousel: %s\n", error.c_str());
      return false;
    }
    lastCapture = Clock::now();
    const double at = Seconds(lastCapture - paint.mapped);
    if (!shown.isNull() && MeanChannelDifference(shown, image) > kSlideDifference) {
      changes.push_back(at);
    }
    shown = image;
    if (at >= kCarouselPicturesAt[pictures.size()]) {
      const std::string path =
          (work / ("carousel-" + std::to_string(pictures.size() + 1) + ".png")).string();
      zarvek::testing::SavePng(image, path, error);
      std::printf("carousel picture %zu at %.2f s after the map (%s)\n", pictures.size() + 1,
                  at, path.c_str());
      pictures.push_back(image);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kCarouselSampleMs));
  }
  const double d12 = MeanChannelDifference(pictures[0], pictures[1]);
  const double d23 = MeanChannelDifference(pictures[1], pictures[2]);
  const double d13 = MeanChannelDifference(pictures[0], pictures[2]);
  std::printf("carousel: mean difference per channel 1-2 %.1f, 2-3 %.1f, 1-3 %.1f "
              "(different slides above %.1f)\n",
              d12, d23, d13, kSlideDifference);
  std::printf("carousel: the picture changed at");
  for (double at : changes) std::printf(" %.2f s", at);
  std::printf("%s after the map\n", changes.empty() ? " no time" : "");
  const bool turned = d12 > kSlideDifference && d23 > kSlideDifference && d13 > kSlideDifference;
  const bool waiting = lastCapture < answerDue;
  if (!waiting) {
    std::printf("carousel: the version answer was due before the last picture: not watched "
                "while the query waited\n");
  }
  std::printf("carousel turned while the version query waited: %s\n",
              turned && waiting ? "yes" : "NO");
  return turned && waiting;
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
    std::fputs("usage: startup_bench [--runs N] [--slow-server SECONDS] [--work DIR] [--keep]\n",
               stderr);
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  const fs::path parent = !options.work.empty() ? fs::path(options.work)
                          : (tmp != nullptr && *tmp != '\0') ? fs::path(tmp)
                                                             : fs::path("/tmp");
  const fs::path work = parent / ("zarvek-startup-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "tmp");

  std::string error;
  std::unique_ptr<SlowService> service;
  std::string host = kRefusingHost;
  if (options.slowServerSeconds) {
    service = StartSlowService(work, *options.slowServerSeconds, error);
    if (!service) {
      std::fprintf(stderr, "startup_bench: %s\n", error.c_str());
      return 1;
    }
    host = service->httpsBase;
  }
  const std::string bundle = (work / "Zarvek Installer.app").string();
  if (!zarvek::testing::CopyInstallerBundle(ZARVEK_INSTALLER_BUNDLE, bundle, host, error)) {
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

  std::vector<std::string> installerArgv = {copy->executablePath(), "--install-dir",
                                            (work / "Applications").string()};
  if (service) installerArgv.insert(installerArgv.end(), {"--ca-file", service->caFile});
  std::vector<Contender> contenders = {{"minimal QLabel", {MINIMAL_WINDOW_PATH}, {}},
                                       {"Zarvek Installer", installerArgv, {}}};

  // The carousel is watched on the installer's unmeasured start, when the
  // version answer waits long enough for two turns.
  const double lastPicture = kCarouselPicturesAt[std::size(kCarouselPicturesAt) - 1];
  const bool watchCarousel = options.slowServerSeconds && *options.slowServerSeconds > lastPicture;
  bool carouselTurned = true;  // or what the watch found
  const AfterPaint carouselCheck = [&](XWindows& w, const XWindows::FirstPaint& paint,
                                       Clock::time_point start) {
    const auto answerDue =
        start + std::chrono::milliseconds(std::llround(*options.slowServerSeconds * 1000));
    carouselTurned = CheckCarouselTurns(w, paint, answerDue, work);
    return true;
  };
  if (options.slowServerSeconds && !watchCarousel) {
    std::printf("carousel not watched: the version answer must wait more than %.1f s\n",
                lastPicture);
  }

  // One unmeasured start of each fills the page cache; then they alternate.
  bool ok = true;
  for (int round = -1; round < options.runs && ok; ++round) {
    for (std::size_t i = 0; i < contenders.size(); ++i) {
      Contender& c = contenders[i];
      const bool installer = i == 1;
      const std::optional<Sample> sample =
          TimeOneStart(*windows, c, env, (work / "child.log").string(),
                       installer && round < 0 && watchCarousel ? carouselCheck : AfterPaint());
      if (!sample) {
        ok = false;
        break;
      }
      if (round >= 0) c.samples.push_back(*sample);
    }
  }
  windows.reset();
  display.reset();
  service.reset();
  std::error_code ec;
  if (!options.keep) fs::remove_all(work, ec);
  if (!ok) return 1;

  std::printf("startup_bench: %d starts each (after one unmeasured), Xvfb 1280x800x24\n",
              options.runs);
  if (options.slowServerSeconds) {
    std::printf("installer's version query: answered after %g s by the reference service "
                "(each installer killed once its window is painted)\n",
                *options.slowServerSeconds);
  } else {
    std::printf("installer's version query: refused at once (%s)\n", kRefusingHost);
  }
  std::printf("%-20s %10s %8s %12s %8s %8s\n", "ms from start", "map med", "min", "paint med",
              "min", "max");
  for (const Contender& c : contenders) PrintRow(c);
  const double ratio = Median(Pick(contenders[1].samples, &Sample::paintMs)) /
                       Median(Pick(contenders[0].samples, &Sample::paintMs));
  std::printf("first paint, installer / minimal (medians): %.3fx (target at most %.1fx: %s)\n",
              ratio, kTarget, ratio <= kTarget ? "met" : "missed");
  return ratio <= kTarget && carouselTurned ? 0 : 1;
}
