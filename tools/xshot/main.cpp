// zarvek-xshot: finds the window of a process on an X display by its
// _NET_WM_PID and saves what the screen shows of it as PNG (scripts/run's
// screenshots). Exit status: 0 done, 1 failed (no window in time, no
// display, cannot write), 2 usage error.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "x_windows.h"

namespace {

using zarvek::testing::TopLevelWindow;
using zarvek::testing::XWindows;

constexpr char kUsage[] =
    "usage: zarvek-xshot [--display :N] --pid PID [--wait SECONDS] [--root] OUT.png\n"
    "       zarvek-xshot [--display :N] --root OUT.png\n"
    "       zarvek-xshot [--display :N] --list [--pid PID]\n"
    "       zarvek-xshot [--display :N] --probe\n"
    "\n"
    "  --display :N    the X display (default $DISPLAY)\n"
    "  --pid PID       the process's main window: its largest mapped top-level window\n"
    "                  whose _NET_WM_PID is PID and that is not a dialog\n"
    "  --wait SECONDS  wait up to SECONDS for that window to be mapped and drawn\n"
    "                  (a pixel of its middle row that is not black; the root must be\n"
    "                  black, as Xvfb -br makes it)\n"
    "  --root          save the whole screen (with --pid: once the window is there)\n"
    "  --list          print the top-level windows (of PID): id, pid, geometry, state, title\n"
    "  --probe         exit 0 when the display can be reached, else 1\n"
    "  --help          this text\n"
    "\n"
    "Prints the saved file and the window it shows. What overlaps the window on the\n"
    "screen (its dialogs, say) is part of the picture.\n";

// Filled by Parse. A pid of 0 means that none was given, and an empty display is passed on to
// XWindows::Open as it is.
struct Options {
  std::string display;
  std::uint32_t pid = 0;
  double waitSeconds = 0;
  bool root = false;
  bool list = false;
  bool probe = false;
  std::string output;
};

int Usage(const std::string& problem) {
  std::fprintf(stderr, "zarvek-xshot: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

// Empty text: parsed; otherwise the usage problem.
std::string Parse(int argc, char** argv, Options& options, bool& help) {
  // An option that takes a value matches its branch only if another argument follows, and ++i then
  // consumes that argument. A trailing "--pid" therefore falls through to the branch for unknown
  // options, whose message covers both cases.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--display" && hasValue) {
      options.display = argv[++i];
    } else if (arg == "--pid" && hasValue) {
      char* end = nullptr;
      const unsigned long pid = std::strtoul(argv[++i], &end, 10);
      // strtoul stops at the first character that is not a digit: "12a" leaves end at 'a' and is
      // refused. Text with no digits gives 0, which is refused too, keeping 0 free to mean "not
      // given".
      if (*end != '\0' || pid == 0) return std::string("bad process id ") + argv[i];
      options.pid = static_cast<std::uint32_t>(pid);
    } else if (arg == "--wait" && hasValue) {
      char* end = nullptr;
      options.waitSeconds = std::strtod(argv[++i], &end);
      if (*end != '\0' || options.waitSeconds < 0) return std::string("bad time ") + argv[i];
    } else if (arg == "--root") {
      options.root = true;
    } else if (arg == "--list") {
      options.list = true;
    } else if (arg == "--probe") {
      // A lone "-" is caught here as well, so an output name with a leading dash has to be written
      // like "./-a.png".
      options.probe = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return "unknown option or missing value: " + arg;
    } else if (options.output.empty()) {
      options.output = arg;
    } else {
      return "more than one output file";
    }
  }
  // These modes write no picture, so the checks for an output file and a target do not apply to
  // them.
  if (help || options.probe || options.list) return "";
  if (options.output.empty()) return "no output file";
  if (options.pid == 0 && !options.root) return "--pid or --root is needed";
  return "";
}

void List(XWindows& windows, std::uint32_t pid) {
  for (const TopLevelWindow& w : windows.TopLevelWindows(pid)) {
    // %+d prints the sign in either case, which gives the usual X geometry form: width 800, height
    // 600, x 10 and y -5 become "800x600+10-5".
    std::printf("0x%08x pid %u %dx%d%+d%+d %s%s%s \"%s\"\n", w.id, w.pid, w.geometry.width(),
                w.geometry.height(), w.geometry.x(), w.geometry.y(),
                w.viewable ? "mapped" : "unmapped", w.dialog ? " dialog" : "",
                w.overrideRedirect ? " override-redirect" : "", w.title.c_str());
  }
}

// Finds the window first, if a process was given, then captures and saves. Nothing is written when
// the window is not found.
int Shoot(XWindows& windows, const Options& options) {
  std::optional<TopLevelWindow> window;
  if (options.pid != 0) {
    // Kept as a function so that the waiting branch can be handed the search itself, not one
    // result; the other branch calls it once.
    const auto find = [&] { return windows.MainWindow(options.pid); };
    // Seconds become whole milliseconds, so a wait of 0.5 is passed on as 500.
    window = options.waitSeconds > 0
                 ? windows.WaitForPainted(find, static_cast<int>(options.waitSeconds * 1000))
                 : find();
    if (!window) {
      std::fprintf(stderr, "zarvek-xshot: process %u has no %s window\n", options.pid,
                   options.waitSeconds > 0 ? "drawn" : "mapped");
      return 1;
    }
  }
  // Without a window there is no geometry to read. Parse lets that through only with --root, so
  // the test on window also guards the dereference.
  const QRect rect = options.root || !window ? windows.screenRect() : window->geometry;
  QImage image;
  std::string error;
  // The order matters: saving is tried only after a successful capture, and whichever step fails
  // leaves its text in error.
  if (!windows.Capture(rect, image, error) ||
      !zarvek::testing::SavePng(image, options.output, error)) {
    std::fprintf(stderr, "zarvek-xshot: %s\n", error.c_str());
    return 1;
  }
  // With both --pid and --root the file holds the whole screen, while this line still gives the
  // window's position within it.
  if (window) {
    std::printf("%s: window 0x%08x of process %u, %dx%d%+d%+d\n", options.output.c_str(),
                window->id, options.pid, window->geometry.width(), window->geometry.height(),
                window->geometry.x(), window->geometry.y());
  } else {
    std::printf("%s: screen %dx%d\n", options.output.c_str(), rect.width(), rect.height());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool help = false;
  const std::string problem = Parse(argc, argv, options, help);
  // Help is tested before the problem text, so "--help --bad" prints the usage and exits with 0.
  // In "--bad --help" parsing stops before help is set, and the result is a usage error.
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!problem.empty()) return Usage(problem);

  std::string error;
  std::unique_ptr<XWindows> windows = XWindows::Open(options.display, error);
  if (!windows) {
    // A probe answers through its exit status alone, so an unreachable display prints nothing.
    if (!options.probe) std::fprintf(stderr, "zarvek-xshot: %s\n", error.c_str());
    return 1;
  }
  if (options.probe) return 0;
  if (options.list) {
    List(*windows, options.pid);
    return 0;
  }
  return Shoot(*windows, options);
}
