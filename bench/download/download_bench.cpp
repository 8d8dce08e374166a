// Times DownloadPackage (with the MD5 check computed while writing, without
// it, and followed by a separate MD5 pass) against `curl -o`
// fetching the same file from a loopback server, over HTTP and HTTPS, in
// alternating order, each run in its own process so that its peak resident
// size can be read from the kernel. See bench/README.md.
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

struct Options {
  long long sizeMib = 1024;
  int rounds = 3;
  std::vector<std::string> schemes{"http", "https"};
  std::string workParent;
};

struct RunResult {
  double seconds = 0;
  double cpuSeconds = 0;
  long peakRssKib = 0;
  bool ok = false;
};

// Child mode: one DownloadPackage call, exit status 0 on success. md5 "-"
// means no check; "after:<md5>" downloads without the check and then reads
// the file back with Md5HexOfFile, the serial way, for comparison.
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
    } else if (arg == "--work" && hasValue) {
      options.workParent = argv[++i];
    } else {
      return false;
    }
  }
  return options.sizeMib > 0 && options.rounds > 0;
}

int RunBenchmark(const std::string& self, const Options& options) {
  std::string parent = options.workParent;
  if (parent.empty()) parent = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string pattern = parent + "/zarvek-download-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a work folder in %s\n", parent.c_str());
    return 1;
  }
  const std::string work = pattern;
  const std::string package = work + "/package.bin";
  const std::string dest = work + "/received.bin";
  int exitCode = 0;

  std::printf("making a %lld MiB package in %s\n", options.sizeMib, work.c_str());
  if (!MakePackage(package, options.sizeMib) || !MakeCertificate(work)) {
    std::fprintf(stderr, "cannot make the package or the certificate\n");
    fs::remove_all(work);
    return 1;
  }
  const auto md5Start = std::chrono::steady_clock::now();
  const std::string md5 = zarvek::installer::Md5HexOfFile(package);
  const double md5Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - md5Start).count();
  std::printf("Md5HexOfFile alone (warm cache): %.3f s, %.0f MiB/s\n", md5Seconds,
              static_cast<double>(options.sizeMib) / md5Seconds);

  SSL_library_init();
  std::unique_ptr<SSL_CTX, SslCtxFree> tls(SSL_CTX_new(TLS_server_method()));
  if (!tls || SSL_CTX_use_certificate_file(tls.get(), (work + "/cert.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls.get(), (work + "/key.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "cannot load the server certificate\n");
    fs::remove_all(work);
    return 1;
  }
  const std::string caFile = work + "/cert.pem";

  const std::vector<std::string> contenders{"DownloadPackage+MD5", "DownloadPackage",
                                            "DownloadPackage;MD5", "curl -o"};
  for (const auto& scheme : options.schemes) {
    LoopbackFileServer server;
    std::string error;
    if (!server.Start(package, scheme == "https" ? tls.get() : nullptr, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      exitCode = 1;
      break;
    }
    const std::string url = scheme + "://127.0.0.1:" + std::to_string(server.port()) + "/package.bin";
    std::map<std::string, std::vector<double>> times;
    std::map<std::string, long> peak;
    for (int round = 0; round < options.rounds; ++round) {
      for (std::size_t k = 0; k < contenders.size(); ++k) {
        // Rotate the order every round so no contender always goes first.
        const std::string& who = contenders[(k + static_cast<std::size_t>(round)) % contenders.size()];
        std::vector<std::string> argv;
        if (who == "curl -o") {
          argv = {"curl", "-s", "-S", "--cacert", caFile, "-o", dest, url};
        } else {
          const std::string check = who == "DownloadPackage"       ? "-"
                                    : who == "DownloadPackage;MD5" ? "after:" + md5
                                                                   : md5;
          argv = {self, "--fetch", url, dest, check, caFile, work};
        }
        const RunResult run = RunChild(argv);
        struct stat info {};
        const bool complete = run.ok && stat(dest.c_str(), &info) == 0 &&
                              info.st_size == options.sizeMib * 1024 * 1024;
        std::remove(dest.c_str());
        if (!complete) {
          std::fprintf(stderr, "%s over %s failed\n", who.c_str(), scheme.c_str());
          exitCode = 1;
          continue;
        }
        times[who].push_back(run.seconds);
        peak[who] = std::max(peak[who], run.peakRssKib);
        std::printf("  %-5s round %d  %-20s %7.3f s  cpu %6.3f s  %8ld KiB peak RSS\n", scheme.c_str(),
                    round + 1, who.c_str(), run.seconds, run.cpuSeconds, run.peakRssKib);
      }
    }
    server.Stop();
    if (times["curl -o"].empty()) continue;
    const double curlMedian = Median(times["curl -o"]);
    std::printf("%s, %lld MiB, median of %d:\n", scheme.c_str(), options.sizeMib, options.rounds);
    for (const auto& who : contenders) {
      if (times[who].empty()) continue;
      const double median = Median(times[who]);
      std::printf("  %-20s %7.3f s  %7.0f MiB/s  ratio to curl -o %.3f  peak RSS %ld KiB\n", who.c_str(),
                  median, static_cast<double>(options.sizeMib) / median, median / curlMedian, peak[who]);
    }
  }
  // Traces of the runs are in the work folder too: all of it goes.
  fs::remove_all(work);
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
                 "usage: %s [--size-mib N (1024)] [--rounds R (3)] [--scheme http|https|both]"
                 " [--work PARENT_DIR]\n",
                 argv[0]);
    return 2;
  }
  return RunBenchmark(fs::canonical("/proc/self/exe").string(), options);
}
