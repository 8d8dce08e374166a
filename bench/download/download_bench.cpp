// Times DownloadPackage (with the MD5 check computed while writing, without
// it, and followed by a separate MD5 pass) against `curl -o`
// fetching the same file from a loopback server, over HTTP and HTTPS, unpaced
// or paced to link rates, in alternating order, each run in its own process
// so that its peak resident size can be read from the kernel. With
// --drop-at, the server drops the connection of each fetch's first requests
// at the given offsets: the checked download resumes within its attempts,
// `curl -C -` is started again until it has the file, and both are compared
// with an undropped `curl -o`, in time and in bytes served. See
// bench/README.md.
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "download/download_manager.h"
#include "download/md5_file.h"
#include "loopback_file_server.h"
#include "platform/runtime_settings.h"

namespace {

using zarvek::bench::LoopbackFileServer;
namespace fs = std::filesystem;

// The contenders, by the key --contenders takes and the name the tables show.
struct Contender {
  const char* key;
  const char* name;
};
constexpr Contender kContenders[] = {{"md5", "DownloadPackage+MD5"},
                                     {"sha", "DownloadPackage+MD5+SHA-256"},
                                     {"plain", "DownloadPackage"},
                                     {"serial", "DownloadPackage;MD5"},
                                     {"curl", "curl -o"},
                                     {"curlresume", "curl -C - (loop)"}};
constexpr const char* kCurl = "curl -o";
constexpr const char* kCurlResume = "curl -C - (loop)";
// How often the resuming curl is started at most before it counts as failed.
constexpr int kCurlResumeTries = 10;

struct Options {
  long long sizeMib = 1024;
  int rounds = 3;
  std::vector<std::string> schemes{"http", "https"};
  // Server rates in MiB/s; 0 is unpaced.
  std::vector<double> ratesMib{0};
  std::vector<std::string> contenders{"DownloadPackage+MD5", "DownloadPackage",
                                      "DownloadPackage;MD5", kCurl};
  bool contendersGiven = false;
  // File offsets in MiB where the first, second, … request of every fetch
  // but `curl -o`'s is dropped; empty: no drops.
  std::vector<long long> dropAtMib;
  std::string workParent;
};

struct RunResult {
  double seconds = 0;
  double cpuSeconds = 0;
  // The loopback server's share: this process's own CPU time during the run.
  double serverCpuSeconds = 0;
  long peakRssKib = 0;
  long long bytesServed = 0;  // body bytes the server sent for the fetch
  bool ok = false;
};

// Child mode: one DownloadPackage call, exit status 0 on success. md5 "-"
// means no check; "after:<md5>" downloads without the check and then reads
// the file back with Md5HexOfFile, the serial way, for comparison;
// "<md5>+<sha256>" checks both digests, computed while writing.
int Fetch(const std::string& url, const std::string& dest, std::string md5,
          const std::string& caFile, const std::string& tempDir) {
  zarvek::installer::platform::RuntimeSettings settings;
  settings.caFile = caFile;
  settings.tempDir = tempDir;
  zarvek::installer::platform::SetRuntimeSettings(settings);
  zarvek::installer::DownloadManager manager;
  zarvek::installer::DownloadInfo info;
  info.urls = {url};
  const bool serial = md5.starts_with("after:");
  if (serial) md5 = md5.substr(6);
  if (const auto plus = md5.find('+'); plus != std::string::npos) {
    info.sha256 = md5.substr(plus + 1);
    md5.resize(plus);
  }
  info.md5 = md5 == "-" || serial ? "" : md5;
  std::string error;
  std::string log;
  if (manager.DownloadPackage(info, dest, nullptr, error, log)) {
    return !serial || zarvek::installer::Md5HexOfFile(dest) == md5 ? 0 : 1;
  }
  std::fprintf(stderr, "download failed: %s (trace %s)\n", error.c_str(), log.c_str());
  return 1;
}

RunResult RunChild(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  RunResult result;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.peakRssKib = usage.ru_maxrss;
  result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

bool MakePackage(const std::string& path, long long sizeMib) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1024 * 1024 / 8);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (long long mib = 0; mib < sizeMib && out; ++mib) {
    for (auto& word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  return static_cast<bool>(out);
}

bool MakeCertificate(const std::string& dir) {
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
      " -keyout '" + dir + "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::size_t from = 0;
  for (std::size_t comma; (comma = text.find(',', from)) != std::string::npos; from = comma + 1) {
    items.push_back(text.substr(from, comma - from));
  }
  items.push_back(text.substr(from));
  return items;
}

bool ParseContenders(const std::string& list, std::vector<std::string>& names) {
  names.clear();
  for (const auto& key : SplitList(list)) {
    const auto* found = std::find_if(std::begin(kContenders), std::end(kContenders),
                                     [&](const Contender& c) { return key == c.key; });
    if (found == std::end(kContenders)) return false;
    names.emplace_back(found->name);
  }
  return true;
}

bool ParseRates(const std::string& list, std::vector<double>& rates) {
  rates.clear();
  for (const auto& item : SplitList(list)) {
    char* end = nullptr;
    const double rate = std::strtod(item.c_str(), &end);
    if (item.empty() || *end != '\0' || !(rate >= 0)) return false;
    rates.push_back(rate);
  }
  return true;
}

bool ParseDrops(const std::string& list, std::vector<long long>& drops) {
  drops.clear();
  for (const auto& item : SplitList(list)) {
    char* end = nullptr;
    const long long mib = std::strtoll(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || mib <= 0 || (!drops.empty() && mib <= drops.back())) return false;
    drops.push_back(mib);
  }
  return true;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--size-mib" && hasValue) {
      options.sizeMib = std::atoll(argv[++i]);
    } else if (arg == "--rounds" && hasValue) {
      options.rounds = std::atoi(argv[++i]);
    } else if (arg == "--scheme" && hasValue) {
      const std::string scheme = argv[++i];
      options.schemes = scheme == "both" ? std::vector<std::string>{"http", "https"}
                                         : std::vector<std::string>{scheme};
    } else if (arg == "--rate-mib" && hasValue) {
      if (!ParseRates(argv[++i], options.ratesMib)) return false;
    } else if (arg == "--contenders" && hasValue) {
      if (!ParseContenders(argv[++i], options.contenders)) return false;
      options.contendersGiven = true;
    } else if (arg == "--drop-at" && hasValue) {
      if (!ParseDrops(argv[++i], options.dropAtMib)) return false;
    } else if (arg == "--work" && hasValue) {
      options.workParent = argv[++i];
    } else {
      return false;
    }
  }
  if (!options.dropAtMib.empty() && !options.contendersGiven) {
    options.contenders = {"DownloadPackage+MD5", kCurlResume, kCurl};
  }
  return options.sizeMib > 0 && options.rounds > 0 &&
         (options.dropAtMib.empty() || options.dropAtMib.back() < options.sizeMib);
}

// What every run of the benchmark shares; the work folder holds the package,
// the certificate, the received file and the traces.
struct Setup {
  std::string self;
  std::string work;
  std::string package;
  std::string dest;
  std::string md5;
  std::string sha256;
  std::string caFile;
  SSL_CTX* tls = nullptr;
  const Options* options = nullptr;
};

std::vector<std::string> CommandFor(const Setup& setup, const std::string& who, const std::string& url) {
  if (who == kCurl) return {"curl", "-s", "-S", "--cacert", setup.caFile, "-o", setup.dest, url};
  if (who == kCurlResume) {
    // Started again after each break, continuing the file, as a person
    // with a broken download would.
    const std::string loop = "for i in $(seq " + std::to_string(kCurlResumeTries) +
                             "); do curl -s --cacert \"$0\" -C - -o \"$1\" \"$2\" && exit 0; done; exit 1";
    return {"sh", "-c", loop, setup.caFile, setup.dest, url};
  }
  const std::string check = who == "DownloadPackage"               ? "-"
                            : who == "DownloadPackage;MD5"         ? "after:" + setup.md5
                            : who == "DownloadPackage+MD5+SHA-256" ? setup.md5 + "+" + setup.sha256
                                                                   : setup.md5;
  return {setup.self, "--fetch", url, setup.dest, check, setup.caFile, setup.work};
}

double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One fetch in its own process; ok only when the whole file arrived. Every
// contender but `curl -o` gets the drops, if any.
RunResult FetchOnce(const Setup& setup, LoopbackFileServer& server, const std::string& who,
                    const std::string& url) {
  std::vector<long long> drops;
  if (who != kCurl) {
    for (const long long mib : setup.options->dropAtMib) drops.push_back(mib * 1024 * 1024);
  }
  server.StartCounting(drops);
  const double serverCpuBefore = OwnCpuSeconds();
  RunResult run = RunChild(CommandFor(setup, who, url));
  run.serverCpuSeconds = OwnCpuSeconds() - serverCpuBefore;
  run.bytesServed = server.BytesServed();
  struct stat info {};
  run.ok = run.ok && stat(setup.dest.c_str(), &info) == 0 &&
           info.st_size == setup.options->sizeMib * 1024 * 1024;
  std::remove(setup.dest.c_str());
  return run;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return in ? one : "?";
}

std::string RateText(double rateMib) {
  if (rateMib <= 0) return "unpaced";
  char text[32];
  std::snprintf(text, sizeof text, "%g MiB/s", rateMib);
  return text;
}

// Bytes served for a fetch, in packages.
double ServedRatio(const Setup& setup, const RunResult& run) {
  return static_cast<double>(run.bytesServed) / static_cast<double>(setup.options->sizeMib * 1024 * 1024);
}

// Each round runs every contender once, the order rotated by one per round
// so that none always goes first; a round maps the contender to its run.
using Round = std::map<std::string, RunResult>;

bool RunBlock(const Setup& setup, const std::string& scheme, double rateMib, std::vector<Round>& rounds) {
  LoopbackFileServer server;
  std::string error;
  if (!server.Start(setup.package, scheme == "https" ? setup.tls : nullptr, rateMib * 1024 * 1024, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  const std::string url = scheme + "://127.0.0.1:" + std::to_string(server.port()) + "/package.bin";
  const auto& contenders = setup.options->contenders;
  bool allOk = true;
  for (int round = 0; round < setup.options->rounds; ++round) {
    Round& runs = rounds.emplace_back();
    for (std::size_t k = 0; k < contenders.size(); ++k) {
      const std::string& who = contenders[(k + static_cast<std::size_t>(round)) % contenders.size()];
      const RunResult run = FetchOnce(setup, server, who, url);
      if (!run.ok) {
        std::fprintf(stderr, "%s over %s failed\n", who.c_str(), scheme.c_str());
        allOk = false;
        continue;
      }
      runs[who] = run;
      std::printf("  %-5s %-8s round %2d  %-20s %7.3f s  cpu %6.3f s  server cpu %6.3f s  %8ld KiB peak RSS"
                  "  served %.4f  load %s\n",
                  scheme.c_str(), RateText(rateMib).c_str(), round + 1, who.c_str(), run.seconds,
                  run.cpuSeconds, run.serverCpuSeconds, run.peakRssKib, ServedRatio(setup, run),
                  LoadAverage().c_str());
      std::fflush(stdout);
    }
  }
  server.Stop();
  return allOk;
}

// Per contender: median, fastest and slowest time; the ratio of its median
// to curl's; and the ratio to curl within each round (the two ran back to
// back, so drifting load cancels), as median with fastest and slowest.
void PrintSummary(const Setup& setup, const std::string& scheme, double rateMib,
                  const std::vector<Round>& rounds, const std::string& loadBefore) {
  const long long sizeMib = setup.options->sizeMib;
  std::printf("%s, %s, %lld MiB, %zu rounds, load %s -> %s:\n", scheme.c_str(), RateText(rateMib).c_str(),
              sizeMib, rounds.size(), loadBefore.c_str(), LoadAverage().c_str());
  if (!setup.options->dropAtMib.empty()) {
    std::printf("  dropped at");
    for (const long long mib : setup.options->dropAtMib) std::printf(" %lld", mib);
    std::printf(" MiB (all but %s); ratios against %s\n", kCurl, kCurl);
  }
  std::printf("  %-20s %8s %7s %8s %8s %7s %18s %10s %8s\n", "", "median s", "MiB/s", "min s", "max s",
              "ratio", "per round [min,max]", "peak KiB", "served");
  std::vector<double> curl;
  for (const auto& runs : rounds) {
    if (runs.contains(kCurl)) curl.push_back(runs.at(kCurl).seconds);
  }
  for (const auto& who : setup.options->contenders) {
    std::vector<double> times;
    std::vector<double> paired;
    double maxServed = 0;
    long peak = 0;
    for (const auto& runs : rounds) {
      if (!runs.contains(who)) continue;
      times.push_back(runs.at(who).seconds);
      maxServed = std::max(maxServed, ServedRatio(setup, runs.at(who)));
      peak = std::max(peak, runs.at(who).peakRssKib);
      if (runs.contains(kCurl)) paired.push_back(runs.at(who).seconds / runs.at(kCurl).seconds);
    }
    if (times.empty()) continue;
    const double median = Median(times);
    std::printf("  %-20s %8.3f %7.1f %8.3f %8.3f", who.c_str(), median, static_cast<double>(sizeMib) / median,
                *std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end()));
    if (!curl.empty() && !paired.empty()) {
      std::printf(" %7.3f  %.3f [%.3f,%.3f]", median / Median(curl), Median(paired),
                  *std::min_element(paired.begin(), paired.end()),
                  *std::max_element(paired.begin(), paired.end()));
    }
    std::printf(" %10ld %8.4f\n", peak, maxServed);
  }
  std::fflush(stdout);
}

// Makes the package, its MD5 and the certificate in the work folder.
bool Prepare(Setup& setup, long long sizeMib) {
  setup.package = setup.work + "/package.bin";
  setup.dest = setup.work + "/received.bin";
  setup.caFile = setup.work + "/cert.pem";
  std::printf("making a %lld MiB package in %s\n", sizeMib, setup.work.c_str());
  if (!MakePackage(setup.package, sizeMib) || !MakeCertificate(setup.work)) {
    std::fprintf(stderr, "cannot make the package or the certificate\n");
    return false;
  }
  const auto md5Start = std::chrono::steady_clock::now();
  setup.md5 = zarvek::installer::Md5HexOfFile(setup.package);
  const double md5Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - md5Start).count();
  std::printf("Md5HexOfFile alone (warm cache): %.3f s, %.0f MiB/s\n", md5Seconds,
              static_cast<double>(sizeMib) / md5Seconds);
  setup.sha256 = zarvek::installer::DigestHexOfFile(setup.package, zarvek::installer::DigestKind::kSha256);
  return true;
}

int RunBenchmark(const std::string& self, const Options& options) {
  std::string parent = options.workParent;
  if (parent.empty()) parent = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string pattern = parent + "/zarvek-download-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a work folder in %s\n", parent.c_str());
    return 1;
  }
  Setup setup;
  setup.self = self;
  setup.work = pattern;
  setup.options = &options;
  SSL_library_init();
  std::unique_ptr<SSL_CTX, SslCtxFree> tls(SSL_CTX_new(TLS_server_method()));
  if (!Prepare(setup, options.sizeMib)) {
    fs::remove_all(setup.work);
    return 1;
  }
  if (!tls || SSL_CTX_use_certificate_file(tls.get(), setup.caFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls.get(), (setup.work + "/key.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "cannot load the server certificate\n");
    fs::remove_all(setup.work);
    return 1;
  }
  setup.tls = tls.get();
  int exitCode = 0;
  for (const auto& scheme : options.schemes) {
    for (const double rate : options.ratesMib) {
      const std::string loadBefore = LoadAverage();
      std::vector<Round> rounds;
      if (!RunBlock(setup, scheme, rate, rounds)) exitCode = 1;
      PrintSummary(setup, scheme, rate, rounds, loadBefore);
    }
  }
  // Traces of the runs are in the work folder too: all of it goes.
  fs::remove_all(setup.work);
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--fetch") == 0) {
    return Fetch(argv[2], argv[3], argv[4], argv[5], argv[6]);
  }
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s [--size-mib N (1024)] [--rounds R (3)] [--scheme http|https|both]\n"
                 "       [--rate-mib R[,R...] (0: unpaced)]"
                 " [--contenders md5,sha,plain,serial,curl,curlresume]\n"
                 "       [--drop-at MIB[,MIB...] (rising, below the size)] [--work PARENT_DIR]\n",
                 argv[0]);
    return 2;
  }
  return RunBenchmark(fs::canonical("/proc/self/exe").string(), options);
}
