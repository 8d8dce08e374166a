// Times a whole ZIP installation (InstallManager::InstallPackage: extract,
// copy, finalise with channel stamp, attribute clearing and ad hoc seal)
// against `bsdtar -xf` followed by `cp -a` of the same archive, in
// alternating order, in the same run. Prints wall and processor-time medians
// and their ratios; the work folder (about 1.5 GB) is removed at the end.
//
//   install_bench [--files N] [--mib M] [--rounds R] [--work DIR] [--keep]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/installer_config.h"
#include "install/command_runner.h"
#include "install/install_manager.h"
#include "platform/tool_paths.h"

namespace {

namespace fs = std::filesystem;
using zarvek::installer::BuildCommandLine;
using zarvek::installer::InstallerConfig;
using zarvek::installer::InstallManager;
using Clock = std::chrono::steady_clock;

// With --work unset, main uses a fixed folder name under the temporary directory; keep leaves the
// work folder in place after a completed run.
struct Options {
  int files = 5000;
  long long mib = 340;
  int rounds = 3;
  std::string work;
  bool keep = false;
};

// Stops at the first unknown flag or missing value. The numbers are checked together at the end,
// so the order of the flags does not matter.
bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the argument after the flag and moves i past it, so the loop does not read the value
    // as a flag. It returns false when the flag is last.
    auto value = [&](auto& out) {
      if (i + 1 >= argc) return false;
      std::string text = argv[++i];
      // The branch is picked at compile time for each field's type; assigning text to an integer
      // field would not compile.
      if constexpr (std::is_same_v<std::decay_t<decltype(out)>, std::string>) {
        out = text;
      } else {
        out = std::stoll(text);
      }
      return true;
    };
    bool ok = true;
    if (arg == "--files") ok = value(options.files);
    else if (arg == "--mib") ok = value(options.mib);
    else if (arg == "--rounds") ok = value(options.rounds);
    else if (arg == "--work") ok = value(options.work);
    else if (arg == "--keep") options.keep = true;
    else ok = false;
    if (!ok) return false;
  }
  // MakeBenchBundle takes the large files and three fixed ones out of the count and divides by the
  // rest. Ten files leave 10 - 1 - 3 = 6 small ones, so that divisor stays above zero.
  return options.files >= 10 && options.mib >= 1 && options.rounds >= 1;
}

// Creates missing parent folders. The mode is set after writing and replaces the one the umask
// gave, so the bundle's modes do not depend on the caller's environment.
void WriteBytes(const fs::path& path, const std::string& bytes, fs::perms perms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  fs::permissions(path, perms);
}

// Content that compresses about as well as application files do: runs of
// noise mixed with runs of repeated text.
std::string FileContent(std::size_t size, std::mt19937_64& engine) {
  static const std::string text =
      "<key>NSHumanReadableCopyright</key><string>Example</string>\n";
  std::string bytes;
  bytes.reserve(size);
  while (bytes.size() < size) {
    // Runs are 4096 bytes long, the last one cut to what is left, so the result has exactly size
    // bytes.
    std::size_t run = std::min<std::size_t>(size - bytes.size(), 4096);
    // One random bit decides each run, so about half of a large file is noise; a file of a single
    // run is wholly one or the other.
    if (engine() & 1) {
      for (std::size_t i = 0; i < run; i += 8) {
        uint64_t word = engine();
        // Each draw gives eight bytes and the last is trimmed: a run of 10 takes 8, then 2.
        bytes.append(reinterpret_cast<const char*>(&word), std::min<std::size_t>(8, run - i));
      }
    } else {
      for (std::size_t i = 0; i < run; ++i) bytes += text[i % text.size()];
    }
  }
  return bytes;
}

// A bundle of `files` files and about `mib` MiB: many small resources and a
// few large binaries, an executable and a framework link chain.
void MakeBenchBundle(const fs::path& app, const Options& options) {
  // One engine with a fixed seed serves all files in turn: contents differ between files but
  // repeat from run to run. Reordering the writes below changes the archive.
  std::mt19937_64 engine(42);
  const long long total = options.mib << 20;
  // For the default 5000 files this gives 50 large and 4947 small ones; the 3 are Info.plist, the
  // main executable and the framework binary.
  const int large = std::max(1, options.files / 100);
  const int small = options.files - large - 3;
  // A quarter of the bytes goes to the small files: by default 85 MiB over 4947 files, or 18016
  // bytes each.
  const long long smallBytes = total / 4;
  fs::path contents = app / "Contents";
  WriteBytes(contents / "Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
             "<key>CFBundleIdentifier</key><string>com.example.zarvek</string>"
             "<key>CFBundleExecutable</key><string>Zarvek</string></dict></plist>\n",
             fs::perms(0644));
  WriteBytes(contents / "MacOS" / "Zarvek", FileContent(1 << 20, engine), fs::perms(0755));
  fs::path framework = contents / "Frameworks" / "Engine.framework";
  WriteBytes(framework / "Versions" / "A" / "Engine", FileContent(1 << 20, engine),
             fs::perms(0755));
  // Engine leads to Versions/Current/Engine, and Current to A. The targets are relative, so the
  // chain still resolves after the bundle is archived and copied elsewhere.
  fs::create_directory_symlink("A", framework / "Versions" / "Current");
  fs::create_symlink("Versions/Current/Engine", framework / "Engine");
  for (int i = 0; i < small; ++i) {
    std::size_t size = static_cast<std::size_t>(smallBytes / small);
    fs::path file = contents / "Resources" / ("group" + std::to_string(i % 50)) /
                    ("resource" + std::to_string(i) + ".dat");
    WriteBytes(file, FileContent(size, engine), fs::perms(0644));
  }
  // The two 1 MiB binaries above come out of the large files' share: by default 340 - 85 - 2 = 253
  // MiB over 50 files.
  long long largeBytes = total - smallBytes - (2 << 20);
  for (int i = 0; i < large; ++i) {
    WriteBytes(contents / "Libraries" / ("lib" + std::to_string(i) + ".dylib"),
               FileContent(static_cast<std::size_t>(largeBytes / large), engine),
               fs::perms(0755));
  }
}

// Success is what RunCommand returns; on failure the command line and its collected output go to
// stderr.
bool Shell(const std::vector<std::string>& args) {
  int exitCode = 0;
  std::string output;
  bool ok = zarvek::installer::RunCommand(args, exitCode, output);
  if (!ok) std::fprintf(stderr, "%s failed: %s\n", BuildCommandLine(args).c_str(), output.c_str());
  return ok;
}

// Processor time (user + system) of this process and its finished children.
double CpuSeconds() {
  double total = 0;
  // Both are needed: work done inside this process counts under RUSAGE_SELF, work done by commands
  // under RUSAGE_CHILDREN. The totals only grow, so Timed takes a difference.
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage usage {};
    ::getrusage(who, &usage);
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

struct Timing {
  double wall = 0;
  double cpu = 0;
};

// Wall and processor time of one run. The machine may be shared, so the
// processor time is the steadier of the two.
Timing Timed(const std::function<bool()>& work, bool& ok) {
  ::sync();
  // Read after the sync, so writing back what the previous leg left dirty is not charged to this
  // run.
  double cpuStart = CpuSeconds();
  auto start = Clock::now();
  ok = work();
  // Braces evaluate from left to right, so the wall clock is read before the processor time is
  // gathered.
  return {std::chrono::duration<double>(Clock::now() - start).count(), CpuSeconds() - cpuStart};
}

// Needs at least one value; an even count gives the upper middle one, so two rounds report the
// larger figure.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Leaves an existing, empty folder. Errors while removing are ignored, but failing to create the
// folder throws.
void Clear(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: install_bench [--files N] [--mib M] [--rounds R] [--work DIR] [--keep]\n");
    return 2;
  }
  fs::path work = options.work.empty() ? fs::temp_directory_path() / "zarvek-install-bench"
                                       : fs::path(options.work);
  // Everything in the work folder is deleted first, including whatever a folder named with --work
  // already held.
  fs::remove_all(work);
  fs::path stage = work / "stage";
  fs::path packages = work / "packages";
  fs::create_directories(packages);

  std::printf("tools: %s\n", zarvek::installer::platform::ToolDirectory().c_str());
  std::printf("making a bundle of %d files, %lld MiB ...\n", options.files, options.mib);
  MakeBenchBundle(stage / "Zarvek.app", options);
  fs::path zip = packages / "Zarvek.zip";
  // The cd makes the names in the archive start at Zarvek.app, where both contenders look for the
  // bundle; -y stores the framework's links as links instead of copying their targets.
  if (!Shell({"/bin/sh", "-c", "cd '" + stage.string() + "' && zip -q -y -r '" + zip.string() +
                                   "' Zarvek.app"})) {
    return 1;
  }
  fs::remove_all(stage);
  std::printf("archive: %.1f MiB\n", static_cast<double>(fs::file_size(zip)) / (1 << 20));

  InstallerConfig config;
  config.appName = "Zarvek.app";
  config.channel = "official";
  ::unsetenv("CODESIGN_IDENTITY");
  fs::path applications = work / "Applications";
  fs::path peerExtract = work / "peer-extract";
  fs::path peerTarget = work / "peer-Applications";

  auto ours = [&] {
    std::string installed;
    std::string error;
    bool ok = InstallManager().InstallPackage(zip.string(), config, applications.string(),
                                              installed, error);
    if (!ok) std::fprintf(stderr, "InstallPackage: %s\n", error.c_str());
    return ok;
  };
  // cp runs only if the extraction succeeded; -a keeps modes and links, so the result is a full
  // bundle like the installed one.
  auto peer = [&] {
    return Shell({"bsdtar", "-xf", zip.string(), "-C", peerExtract.string()}) &&
           Shell({"cp", "-a", (peerExtract / "Zarvek.app").string(),
                  (peerTarget / "Zarvek.app").string()});
  };
  // Runs before every leg, outside the timing, so that neither contender meets files from an
  // earlier run.
  auto reset = [&] {
    Clear(applications);
    Clear(peerExtract);
    Clear(peerTarget);
    for (const auto& entry : fs::directory_iterator(packages)) {
      // Removes extraction folders left beside the archive; rfind from position 0 matches only
      // names that begin with the prefix, so Zarvek.zip stays.
      if (entry.path().filename().string().rfind("extract_", 0) == 0) fs::remove_all(entry.path());
    }
  };

  std::vector<Timing> oursTimes;
  std::vector<Timing> peerTimes;
  for (int round = 0; round < options.rounds; ++round) {
    bool ok = true;
    for (int leg = 0; leg < 2; ++leg) {
      reset();
      bool oursFirst = round % 2 == 0;
      // Round 0 installs first and round 1 runs the peer first, so neither always gets the cache
      // the other has warmed. Each round adds one timing to both lists.
      if ((leg == 0) == oursFirst) {
        oursTimes.push_back(Timed(ours, ok));
      } else {
        peerTimes.push_back(Timed(peer, ok));
      }
      // A failed leg ends the benchmark with its message already printed and leaves the work
      // folder for inspection.
      if (!ok) return 1;
    }
    std::printf("round %d: install %.2f s (cpu %.2f s), bsdtar + cp -a %.2f s (cpu %.2f s)\n",
                round + 1, oursTimes.back().wall, oursTimes.back().cpu, peerTimes.back().wall,
                peerTimes.back().cpu);
  }
  // The member pointer selects wall or cpu, so one function serves both rows printed below.
  auto median = [](const std::vector<Timing>& runs, double Timing::*field) {
    std::vector<double> values;
    for (const Timing& run : runs) values.push_back(run.*field);
    return Median(values);
  };
  for (auto [name, field] : {std::pair{"wall", &Timing::wall}, std::pair{"cpu", &Timing::cpu}}) {
    double ours = median(oursTimes, field);
    double theirs = median(peerTimes, field);
    std::printf("median %s: install %.2f s, bsdtar + cp -a %.2f s, ratio %.2fx (target <= 1.50x)\n",
                name, ours, theirs, ours / theirs);
  }
  if (!options.keep) fs::remove_all(work);
  return 0;
}
