// Times `hdiutil attach -nobrowse -plist IMAGE` (the stand-in: 7-Zip
// extraction plus the mends and the mount folder) against `7zz x IMAGE` of
// the same UDIF image, in alternating order, and prints the medians and
// their ratio (target: attach <= 1.2 x 7zz).
//
//   attach_bench [--mib N] [--files N] [--rounds N] [--bzip2|--raw] [--work DIR]
//
// The image holds an application bundle of N files (default 3000) totalling
// about N MiB (default 200), half of each file random and half repetitive,
// so that chunks compress the way real binaries and resources do.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "udif_writer.h"
#include "volume_builder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The defaults give 200 MiB / 3000 files = 69905 bytes a file, rounded down.
struct Options {
  long mib = 200;
  long files = 3000;
  int rounds = 3;
  zarvek::testing::UdifCompression compression = zarvek::testing::UdifCompression::kZlib;
  // Empty means a folder of this process's own under the temporary directory, which main removes
  // at the end; a folder named here is kept.
  std::string work;
};

// A flag that needs a value but stands last fails its hasValue test and falls through to the final
// else, so it is refused like an unknown flag.
bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--mib" && hasValue) options.mib = std::atol(argv[++i]);
    else if (arg == "--files" && hasValue) options.files = std::atol(argv[++i]);
    else if (arg == "--rounds" && hasValue) options.rounds = std::atoi(argv[++i]);
    else if (arg == "--work" && hasValue) options.work = argv[++i];
    else if (arg == "--bzip2") options.compression = zarvek::testing::UdifCompression::kBzip2;
    else if (arg == "--raw") options.compression = zarvek::testing::UdifCompression::kRaw;
    else return false;
  }
  // atol and atoi turn text that is not a number into 0, so "--rounds x" is refused here too.
  return options.mib > 0 && options.files > 0 && options.rounds > 0;
}

// Fills root with files of equal size. The fixed seed gives the same bytes for the same options,
// so separate runs of the benchmark stay comparable.
void MakeBundle(const fs::path& root, const Options& options) {
  std::mt19937_64 random(42);
  const size_t fileSize = static_cast<size_t>(options.mib) * 1024 * 1024 /
                          static_cast<size_t>(options.files);
  std::string data(fileSize, '\0');
  for (long i = 0; i < options.files; ++i) {
    // A hundred files share a folder: file 250 goes to group2.
    const fs::path folder = root / "Zarvek.app/Contents/Resources" /
                            ("group" + std::to_string(i / 100));
    fs::create_directories(folder);
    for (size_t j = 0; j < fileSize; ++j)
      data[j] = j < fileSize / 2 ? static_cast<char>(random()) : static_cast<char>('a' + j % 7);
    std::ofstream(folder / ("file" + std::to_string(i)), std::ios::binary) << data;
  }
  fs::create_directories(root / "Zarvek.app/Contents/MacOS");
  std::ofstream(root / "Zarvek.app/Contents/MacOS/Zarvek") << "#!/bin/sh\n";
  // The stream creates the script without execute permission, so it is added to the permissions
  // already there.
  fs::permissions(root / "Zarvek.app/Contents/MacOS/Zarvek", fs::perms::owner_all, fs::perm_options::add);
}

struct Timing {
  double wall = -1;  // seconds; -1 when the run failed
  double cpu = 0;    // user + system seconds of the program and its children
};

// Runs a program with output discarded.
Timing TimeRun(const std::vector<std::string>& args) {
  std::fflush(stdout);  // the child must not inherit unwritten output
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only stdout is redirected; what the program writes to stderr still shows.
    if (!std::freopen("/dev/null", "w", stdout)) _exit(127);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // execv does not search PATH, so args[0] must be a path. It returns only on failure, and _exit
    // then ends the child without running the parent's exit handlers. Status 127 reaches the
    // parent as a failed run.
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  // wait4 reports the usage of this one child, so earlier runs do not add to the figure as they
  // would in the running total of RUSAGE_CHILDREN.
  wait4(pid, &status, 0, &usage);  // includes the children it waited for
  Timing timing;
  timing.wall = std::chrono::duration<double>(Clock::now() - start).count();
  timing.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // A run that failed or was killed by a signal may have ended early, so its time must not count;
  // main tests for the negative value.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) timing.wall = -1;
  return timing;
}

// Needs at least one value. An even count yields the upper of the two middle values: of four, the
// third smallest. The copy taken by value keeps the caller's order intact.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

// Builds the source folder, a volume from it and a UDIF image from that, then times both programs
// on the image in every round. Exit status is 2 for bad arguments and 1 for a failed build or run;
// the ratio does not affect it.
int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fputs("usage: attach_bench [--mib N] [--files N] [--rounds N] [--bzip2|--raw] [--work DIR]\n",
               stderr);
    return 2;
  }
  const fs::path work = options.work.empty()
      ? fs::temp_directory_path() / ("zarvek-attach-bench-" + std::to_string(getpid()))
      : fs::path(options.work);
  fs::create_directories(work);
  const fs::path volumes = work / "Volumes";
  // Set before any child is started, so that each inherits it. The detach below looks for the
  // volume in this same folder.
  setenv("ZARVEK_VOLUMES_DIR", volumes.c_str(), 1);

  std::printf("building a %ld MiB bundle of %ld files...\n", options.mib, options.files);
  MakeBundle(work / "source", options);
  std::string error;
  zarvek::testing::UdifOptions udif;
  udif.compression = options.compression;
  const fs::path image = work / "Zarvek.dmg";
  // The image is written only if the volume was built, so error holds the text of the step that
  // failed.
  if (!zarvek::testing::BuildHybridVolume((work / "source").string(), "Zarvek", (work / "volume.iso").string(), error) ||
      !zarvek::testing::WriteUdif((work / "volume.iso").string(), image.string(), udif, error)) {
    std::fprintf(stderr, "attach_bench: %s\n", error.c_str());
    return 1;
  }
  // The raw volume was only a step towards the image and takes about as much disk space as the
  // bundle.
  fs::remove(work / "volume.iso");
  std::printf("image: %.1f MiB\n", static_cast<double>(fs::file_size(image)) / (1 << 20));

  const std::string hdiutil = std::string(ZARVEK_TOOL_DIR) + "/hdiutil";
  std::vector<double> attachWall, attachCpu, sevenWall, sevenCpu;
  for (int round = 0; round < options.rounds; ++round) {
    const fs::path out = work / ("7zz-" + std::to_string(round));
    const Timing seven =
        TimeRun({"/usr/bin/7zz", "x", "-y", "-bd", "-o" + out.string(), image.string()});
    // Done between the two timed runs, so deleting the files counts towards neither and the disk
    // holds one extracted copy at a time.
    fs::remove_all(out);
    const Timing attach = TimeRun({hdiutil, "attach", "-nobrowse", "-plist", image.string()});
    // Its timing is ignored. It has to come before the next round, which attaches the same volume
    // name again.
    TimeRun({hdiutil, "detach", (volumes / "Zarvek").string(), "-quiet"});
    // Checked only after the detach, so a failed 7zz run does not leave the volume attached.
    if (attach.wall < 0 || seven.wall < 0) {
      std::fputs("attach_bench: a run failed\n", stderr);
      return 1;
    }
    std::printf("round %d: attach %.2f s (cpu %.2f s), 7zz x %.2f s (cpu %.2f s)\n", round + 1,
                attach.wall, attach.cpu, seven.wall, seven.cpu);
    attachWall.push_back(attach.wall);
    attachCpu.push_back(attach.cpu);
    sevenWall.push_back(seven.wall);
    sevenCpu.push_back(seven.cpu);
  }
  const double aw = Median(attachWall), sw = Median(sevenWall);
  const double ac = Median(attachCpu), sc = Median(sevenCpu);
  std::printf("median wall: attach %.2f s, 7zz x %.2f s, ratio %.2f (target <= 1.20)\n", aw, sw,
              aw / sw);
  std::printf("median cpu:  attach %.2f s, 7zz x %.2f s, ratio %.2f\n", ac, sc, ac / sc);
  if (options.work.empty()) fs::remove_all(work);
  return 0;
}
