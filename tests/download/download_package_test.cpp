// DownloadPackage against the reference maker service over real loopback
// HTTP(S), with TLS verification on and the service's test CA.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/download_manager.h"
#include "download/md5_file.h"
#include "maker_service.h"
#include "platform/runtime_settings.h"
#include "temp_dir.h"

namespace zarvek::installer {
namespace {

namespace fs = std::filesystem;
using zarvek::testing::MakerService;

constexpr std::size_t kMiB = 1048576;
constexpr long long kFixedSeconds = 1700000000;
// Served under /dl/: a package of a bit over 2 MiB and the two sizes at the
// size floor.
constexpr std::size_t kPackageSize = 2 * kMiB + 4321;
const char* const kWrongMd5 = "0123456789abcdef0123456789abcdef";
const std::string kWrongSha256(64, 'e');
const char* const kInsecureLink =
    "The package link is not secure (HTTP) and no digest was given to check it.";

enum class Md5Given { kNone, kRight, kRightUpperCase, kWrong };
using Sha256Given = Md5Given;
enum class Trust { kTestCa, kSystemOnly };
// What the progress callback must have seen.
enum class Progress {
  kNone,              // no call at all
  kFractions,         // only values from 0 to 1 (possibly none)
  kFractionsThenOne,  // rising fractions, the last one 1.0
  kOnlyOne,           // exactly one call, with 1.0
};

// What is in the way before the call.
enum class Obstacle {
  kNone,
  kDestinationFolderMissing,  // the destination's folder does not exist
  kTraceNamesTaken,           // folders sit where the traces go
  kTempFolderIsLink,          // "ZarvekInstaller" is a symbolic link
};

struct Scenario {
  const char* name;
  // "{https}" and "{http}" become the service's base URLs; empty: no URL.
  std::vector<std::string> urls;
  Md5Given md5;
  bool ok;
  // Exact error text; a trailing '*' makes it a prefix.
  std::string error;
  bool destinationExists;
  int debugLogs;
  // Requests the service saw for /dl/ paths, all of them for the first URL.
  int requests;
  Progress progress;
  Trust trust = Trust::kTestCa;
  // Limits the size of any file the process writes (a full disk).
  long long fileSizeLimit = 0;
  Obstacle obstacle = Obstacle::kNone;
  Sha256Given sha256 = Sha256Given::kNone;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

std::string CurlText(CURLcode code) { return curl_easy_strerror(code); }

const Scenario kScenarios[] = {
    // An error answer's own body is not the package: no progress at all.
    {"NotFoundThreeTimes", {"{https}/dl/pkg.bin?fault=status&code=404"}, Md5Given::kNone, false,
     "HTTP 404", false, 3, 3, Progress::kNone},
    {"LinkToAMissingPackage", {"{https}/dl/missing.bin"}, Md5Given::kNone, false, "HTTP 404", false,
     3, 3, Progress::kNone},
    {"ServerError", {"{https}/dl/pkg.bin?fault=status&code=500"}, Md5Given::kNone, false, "HTTP 500",
     false, 3, 3, Progress::kNone},
    {"HtmlPageInsteadOfPackage", {"{https}/dl/pkg.bin?fault=html"}, Md5Given::kRight, false,
     "Download file size error: *", false, 3, 3, Progress::kFractions},
    {"RedirectChainToPackage", {"{https}/dl/pkg.bin?fault=redirect&hops=3"}, Md5Given::kRight, true,
     "", true, 1, 4, Progress::kFractionsThenOne},
    {"ExactlyOneMiB", {"{https}/dl/exact.bin"}, Md5Given::kNone, true, "", true, 1, 1,
     Progress::kFractionsThenOne},
    {"OneByteShortOfOneMiB", {"{https}/dl/short.bin"}, Md5Given::kRight, false,
     "Download file size error: 1048575", false, 3, 3, Progress::kFractions},
    // A total of 0 is no known total: not a single call, no 1.0 either.
    {"EmptyAnswer", {"{https}/dl/empty.bin"}, Md5Given::kNone, false,
     "Download file size error: 0", false, 3, 3, Progress::kNone},
    {"Md5InUpperCase", {"{https}/dl/pkg.bin"}, Md5Given::kRightUpperCase, true, "", true, 1, 1,
     Progress::kFractionsThenOne},
    {"Md5Mismatch", {"{https}/dl/pkg.bin"}, Md5Given::kWrong, false, "Package MD5 mismatch.", false,
     3, 3, Progress::kFractions},
    {"WrongBytesFromServer", {"{https}/dl/pkg.bin?fault=corrupt"}, Md5Given::kRight, false,
     "Package MD5 mismatch.", false, 3, 3, Progress::kFractions},
    {"BodyShorterThanContentLength", {"{https}/dl/pkg.bin?fault=short&after=1000000"},
     Md5Given::kRight, false, CurlText(CURLE_PARTIAL_FILE), false, 3, 3, Progress::kFractions},
    {"ConnectionResetMidBody", {"{https}/dl/pkg.bin?fault=reset&after=1000000"}, Md5Given::kRight,
     false, CurlText(CURLE_RECV_ERROR), false, 3, 3, Progress::kFractions},
    {"UnknownTotalChunked", {"{https}/dl/pkg.bin?fault=chunked"}, Md5Given::kRight, true, "", true, 1,
     1, Progress::kOnlyOne},
    // No total and a failed check: not a single call, no 1.0 either.
    {"UnknownTotalThenMd5Mismatch", {"{https}/dl/pkg.bin?fault=chunked"}, Md5Given::kWrong, false,
     "Package MD5 mismatch.", false, 3, 3, Progress::kNone},
    {"PlainHttp", {"{http}/dl/pkg.bin"}, Md5Given::kRight, true, "", true, 1, 1,
     Progress::kFractionsThenOne},
    // Clear text needs a digest: refused before any request, nothing touched.
    {"PlainHttpWithoutDigest", {"{http}/dl/pkg.bin"}, Md5Given::kNone, false, kInsecureLink, true,
     0, 0, Progress::kNone},
    {"PlainHttpWithSha256Only", {"{http}/dl/pkg.bin"}, Md5Given::kNone, true, "", true, 1, 1,
     Progress::kFractionsThenOne, Trust::kTestCa, 0, Obstacle::kNone, Sha256Given::kRight},
    {"HttpsWithoutDigest", {"{https}/dl/pkg.bin"}, Md5Given::kNone, true, "", true, 1, 1,
     Progress::kFractionsThenOne},
    {"Sha256BesideMd5", {"{https}/dl/pkg.bin"}, Md5Given::kRight, true, "", true, 1, 1,
     Progress::kFractionsThenOne, Trust::kTestCa, 0, Obstacle::kNone, Sha256Given::kRight},
    {"Sha256InUpperCase", {"{https}/dl/pkg.bin"}, Md5Given::kNone, true, "", true, 1, 1,
     Progress::kFractionsThenOne, Trust::kTestCa, 0, Obstacle::kNone, Sha256Given::kRightUpperCase},
    {"Sha256MismatchDespiteRightMd5", {"{https}/dl/pkg.bin"}, Md5Given::kRight, false,
     "Package SHA-256 mismatch.", false, 3, 3, Progress::kFractions, Trust::kTestCa, 0,
     Obstacle::kNone, Sha256Given::kWrong},
    {"WrongBytesFailSha256Alone", {"{https}/dl/pkg.bin?fault=corrupt"}, Md5Given::kNone, false,
     "Package SHA-256 mismatch.", false, 3, 3, Progress::kFractions, Trust::kTestCa, 0,
     Obstacle::kNone, Sha256Given::kRight},
    // Encrypted transfers stay encrypted; clear text may move to HTTPS.
    {"HttpsRedirectedToHttp", {"{https}/dl/pkg.bin?fault=redirect&location={http}/dl/pkg.bin"},
     Md5Given::kRight, false, CurlText(CURLE_UNSUPPORTED_PROTOCOL), false, 3, 3,
     Progress::kFractions},
    {"HttpRedirectedToHttps", {"{http}/dl/pkg.bin?fault=redirect&location={https}/dl/pkg.bin"},
     Md5Given::kRight, true, "", true, 1, 2, Progress::kFractionsThenOne},
    {"UntrustedCertificate", {"{https}/dl/pkg.bin"}, Md5Given::kRight, false,
     CurlText(CURLE_PEER_FAILED_VERIFICATION), false, 3, 0, Progress::kNone, Trust::kSystemOnly},
    {"FtpUrl", {"ftp://127.0.0.1/dl/pkg.bin"}, Md5Given::kNone, false,
     "Only network download URLs are supported.", false, 0, 0, Progress::kNone},
    {"SchemeInCapitals", {"HTTPS://localhost/dl/pkg.bin"}, Md5Given::kNone, false,
     "Only network download URLs are supported.", false, 0, 0, Progress::kNone},
    // A relative link as the version answer may give it: never requested.
    {"RelativeLink", {"/dl/pkg.bin"}, Md5Given::kNone, false,
     "Only network download URLs are supported.", false, 0, 0, Progress::kNone},
    // Nothing is touched: the file that was there stays.
    {"NoUrls", {}, Md5Given::kNone, false, "Missing download URL.", true, 0, 0, Progress::kNone},
    {"OnlyTheFirstOfSeveralUrls",
     {"{https}/dl/pkg.bin?fault=status&code=404", "{https}/dl/exact.bin", "{http}/dl/pkg.bin"},
     Md5Given::kNone, false, "HTTP 404", false, 3, 3, Progress::kFractions},
    {"DestinationCannotBeCreated", {"{https}/dl/pkg.bin"}, Md5Given::kNone, false,
     "Failed to create destination file.", false, 0, 0, Progress::kNone, Trust::kTestCa, 0,
     Obstacle::kDestinationFolderMissing},
    // The empty destination stays; the names taken count as three traces.
    {"DebugLogCannotBeCreated", {"{https}/dl/pkg.bin"}, Md5Given::kNone, false,
     "Failed to create curl debug log.", true, 3, 0, Progress::kNone, Trust::kTestCa, 0,
     Obstacle::kTraceNamesTaken},
    // Nothing is written through the link: each attempt fails before.
    {"TempFolderIsSymbolicLink", {"{https}/dl/pkg.bin"}, Md5Given::kNone, false,
     "Temporary folder is a symbolic link: *", false, 0, 0, Progress::kNone, Trust::kTestCa, 0,
     Obstacle::kTempFolderIsLink},
    {"FullDisk", {"{https}/dl/pkg.bin"}, Md5Given::kRight, false, CurlText(CURLE_WRITE_ERROR), false,
     3, 3, Progress::kFractions, Trust::kTestCa, static_cast<long long>(kMiB + kMiB / 2)},
};

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

std::string PathOfUrl(const std::string& url) {
  const auto scheme = url.find("://");
  const auto slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
  if (slash == std::string::npos) return "";
  return url.substr(slash, url.find('?') == std::string::npos ? std::string::npos : url.find('?') - slash);
}

// Collects the progress callback's values; called on the download thread.
class ProgressLog {
 public:
  DownloadProgressFunction Callback() {
    return [this](const DownloadProgress& progress) {
      std::lock_guard<std::mutex> lock(mutex_);
      values_.push_back(progress.fraction);
      reports_.push_back(progress);
    };
  }
  std::vector<double> values() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }
  std::vector<DownloadProgress> reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<double> values_;
  std::vector<DownloadProgress> reports_;
};

void ExpectProgress(Progress expected, const std::vector<double>& values) {
  const bool inRange = std::all_of(values.begin(), values.end(), [](double v) { return v >= 0 && v <= 1; });
  switch (expected) {
    case Progress::kNone:
      EXPECT_TRUE(values.empty()) << values.size() << " calls";
      break;
    case Progress::kFractions:
      EXPECT_TRUE(inRange);
      break;
    case Progress::kFractionsThenOne:
      // How many calls the transfer makes depends on how fast bytes come;
      // on loopback a whole MiB may arrive between two of them.
      ASSERT_FALSE(values.empty());
      EXPECT_TRUE(inRange);
      EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
      EXPECT_EQ(values.back(), 1.0);
      break;
    case Progress::kOnlyOne:
      EXPECT_EQ(values, std::vector<double>{1.0});
      break;
  }
}

// The full-disk stand-in: a file-size limit for the whole process, with the
// signal it raises ignored so that writes fail instead; undone at scope end.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(long long bytes) : active_(bytes > 0) {
    if (!active_) return;
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    if (!active_) return;
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  bool active_;
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
};

// One service per test, its packages, a fresh temporary directory and a
// fixed clock, so that trace names are known in advance.
class DownloadServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = MakerService::Start();
    ASSERT_NE(service_, nullptr);
    package_ = zarvek::testing::TestBytes(kPackageSize, 1);
    service_->AddPackage("pkg.bin", package_);
    service_->AddPackage("exact.bin", zarvek::testing::TestBytes(kMiB, 2));
    service_->AddPackage("short.bin", zarvek::testing::TestBytes(kMiB - 1, 3));
    service_->AddPackage("empty.bin", "");
    destination_ = root_.path() + "/out/package.bin";
    fs::create_directories(root_.path() + "/out");
    UseSettings(Trust::kTestCa);
  }
  void TearDown() override { platform::SetRuntimeSettings({}); }

  void UseSettings(Trust trust) {
    platform::RuntimeSettings settings;
    settings.caFile = trust == Trust::kTestCa ? service_->caFile() : "";
    settings.tempDir = root_.path() + "/tmp";
    settings.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kFixedSeconds)); };
    platform::SetRuntimeSettings(settings);
  }

  std::string Url(const std::string& pattern) const {
    return Replace(Replace(pattern, "{https}", service_->httpsBase()), "{http}", service_->httpBase());
  }
  std::string Md5Of(const std::string& file) const { return Md5HexOfFile(service_->packageDir() + "/" + file); }
  std::string Sha256Of(const std::string& file) const {
    return DigestHexOfFile(service_->packageDir() + "/" + file, DigestKind::kSha256);
  }
  std::string Folder() const { return root_.path() + "/tmp/ZarvekInstaller"; }
  std::string TracePath(int attempt) const {
    return Folder() + "/insDowCurlDebug_" + std::to_string(kFixedSeconds) + "_" + std::to_string(attempt) + ".txt";
  }
  int CountTraces() const {
    std::error_code ec;
    if (!fs::is_directory(Folder(), ec)) return 0;
    int count = 0;
    for (const auto& entry : fs::directory_iterator(Folder())) {
      if (entry.path().filename().string().starts_with("insDowCurlDebug_")) ++count;
    }
    return count;
  }
  std::vector<nlohmann::json> PackageRequests() const {
    std::vector<nlohmann::json> found;
    for (auto& record : service_->Records()) {
      if (record.value("endpoint", "").starts_with("/dl/")) found.push_back(record);
    }
    return found;
  }

  testing::TempDir root_;
  std::unique_ptr<MakerService> service_;
  std::string package_;
  std::string destination_;
};

class DownloadScenarioTest : public DownloadServiceTest,
                             public ::testing::WithParamInterface<Scenario> {};

TEST_P(DownloadScenarioTest, Outcome) {
  const Scenario& s = GetParam();
  UseSettings(s.trust);
  DownloadInfo info;
  for (const auto& url : s.urls) info.urls.push_back(Url(url));
  const std::string file = info.urls.empty() ? "" : fs::path(PathOfUrl(info.urls[0])).filename().string();
  switch (s.md5) {
    case Md5Given::kNone: break;
    case Md5Given::kRight: info.md5 = Md5Of(file); break;
    case Md5Given::kRightUpperCase: info.md5 = Upper(Md5Of(file)); break;
    case Md5Given::kWrong: info.md5 = kWrongMd5; break;
  }
  switch (s.sha256) {
    case Sha256Given::kNone: break;
    case Sha256Given::kRight: info.sha256 = Sha256Of(file); break;
    case Sha256Given::kRightUpperCase: info.sha256 = Upper(Sha256Of(file)); break;
    case Sha256Given::kWrong: info.sha256 = kWrongSha256; break;
  }
  // A file left from an earlier run must never count as this run's result.
  std::ofstream(destination_) << "stale";
  const std::string linkTarget = root_.path() + "/elsewhere";
  switch (s.obstacle) {
    case Obstacle::kNone: break;
    case Obstacle::kDestinationFolderMissing: destination_ = root_.path() + "/missing/package.bin"; break;
    case Obstacle::kTraceNamesTaken:
      for (int attempt = 0; attempt < 3; ++attempt) fs::create_directories(TracePath(attempt));
      break;
    case Obstacle::kTempFolderIsLink:
      fs::create_directories(linkTarget);
      fs::create_directories(root_.path() + "/tmp");
      fs::create_symlink(linkTarget, Folder());
      break;
  }

  DownloadManager manager;
  ProgressLog progress;
  std::string error = "untouched";
  std::string debugLog = "stale";
  bool ok = false;
  {
    FileSizeLimit limit(s.fileSizeLimit);
    ok = manager.DownloadPackage(info, destination_, progress.Callback(), error, debugLog);
  }

  EXPECT_EQ(ok, s.ok);
  if (s.ok) {
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(debugLog, "");
    EXPECT_EQ(Md5HexOfFile(destination_), Md5Of(file));
  } else if (s.error.ends_with('*')) {
    const std::string prefix = s.error.substr(0, s.error.size() - 1);
    EXPECT_TRUE(error.starts_with(prefix)) << error;
    if (prefix == "Download file size error: ") {
      const long long size = std::atoll(error.c_str() + prefix.size());
      EXPECT_GT(size, 0);
      EXPECT_LT(size, static_cast<long long>(kMiB));
    }
  } else {
    EXPECT_EQ(error, s.error);
  }
  // Refused before the first attempt: no trace path, no folder.
  const bool noAttempt = info.urls.empty() || s.error == kInsecureLink;
  if (!s.ok) {
    EXPECT_EQ(debugLog, noAttempt ? "" : TracePath(2));
  }
  EXPECT_EQ(fs::exists(destination_), s.destinationExists);
  EXPECT_EQ(CountTraces(), s.debugLogs);
  if (noAttempt) {
    EXPECT_FALSE(fs::exists(Folder())) << "no attempt, so no folder either";
  }
  if (s.obstacle == Obstacle::kTraceNamesTaken) {
    EXPECT_EQ(fs::file_size(destination_), 0u);
  }
  if (s.obstacle == Obstacle::kTempFolderIsLink) {
    EXPECT_TRUE(fs::is_empty(linkTarget));
  }
  for (int attempt = 0; attempt < s.debugLogs; ++attempt) EXPECT_TRUE(fs::exists(TracePath(attempt)));
  ExpectProgress(s.progress, progress.values());

  const auto requests = PackageRequests();
  EXPECT_EQ(static_cast<int>(requests.size()), s.requests);
  for (const auto& record : requests) {
    EXPECT_EQ(record["endpoint"], PathOfUrl(info.urls[0]));
    EXPECT_EQ(record["headers"].value("user-agent", ""), "ZarvekInstaller/1.0");
  }
  if (s.requests > 0) {
    // The trace is libcurl's verbose output of that attempt.
    std::ifstream trace(TracePath(s.debugLogs - 1));
    const std::string text((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("GET /dl/"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DownloadScenarioTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// Callers decide on the kind of a failure, never on its text.
TEST_F(DownloadServiceTest, EachFailureSaysItsKind) {
  struct Case {
    const char* name;
    std::string url;
    bool md5;  // the right MD5 given
    DownloadFailure kind;
  };
  const Case cases[] = {
      {"success", "{https}/dl/pkg.bin", true, DownloadFailure::kNone},
      {"HTTP status", "{https}/dl/pkg.bin?fault=status&code=404", false, DownloadFailure::kNetwork},
      {"connection reset", "{https}/dl/pkg.bin?fault=reset&after=1000000", false,
       DownloadFailure::kNetwork},
      {"refused redirect", "{https}/dl/pkg.bin?fault=redirect&location={http}/dl/pkg.bin", true,
       DownloadFailure::kNetwork},
      {"wrong bytes", "{https}/dl/pkg.bin?fault=corrupt", true, DownloadFailure::kChecksum},
      {"under the size floor", "{https}/dl/short.bin", false, DownloadFailure::kChecksum},
      {"clear text without a digest", "{http}/dl/pkg.bin", false, DownloadFailure::kRefused},
      {"not a network link", "ftp://127.0.0.1/dl/pkg.bin", false, DownloadFailure::kRefused},
  };
  for (const Case& c : cases) {
    DownloadInfo info;
    info.urls = {Url(c.url)};
    if (c.md5) info.md5 = Md5Of("pkg.bin");
    DownloadManager manager;
    std::string error;
    std::string debugLog;
    DownloadFailure kind = DownloadFailure::kCancelled;
    manager.DownloadPackage(info, destination_, nullptr, error, debugLog, &kind);
    EXPECT_EQ(kind, c.kind) << c.name << ": " << error;
  }
}

// The trace of a refused redirect shows where it would have led.
TEST_F(DownloadServiceTest, RefusedRedirectIsInTheTrace) {
  DownloadInfo info;
  info.urls = {Url("{https}/dl/pkg.bin?fault=redirect&location={http}/dl/pkg.bin")};
  info.md5 = Md5Of("pkg.bin");
  DownloadManager manager;
  std::string error;
  std::string debugLog;
  ASSERT_FALSE(manager.DownloadPackage(info, destination_, nullptr, error, debugLog));
  std::ifstream trace(debugLog);
  const std::string text((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(service_->httpBase() + "/dl/pkg.bin"), std::string::npos) << text;
  for (const auto& record : PackageRequests()) EXPECT_EQ(record.value("listener", ""), "https");
}

// Runs DownloadPackage on a thread of its own, as the session does, and
// cancels it from this thread once the first attempt has received bytes.
TEST_F(DownloadServiceTest, CancelDuringFirstAttemptAbortsEveryAttempt) {
  DownloadManager manager;
  DownloadInfo info;
  // About 33 seconds for the whole package: a cancel that waited for the
  // transfer would be seen.
  info.urls = {Url("{https}/dl/pkg.bin?fault=slow&rate=65536")};
  info.md5 = Md5Of("pkg.bin");
  std::promise<void> receiving;
  std::atomic<bool> signalled{false};
  std::string error;
  std::string debugLog;
  bool ok = true;
  std::thread download([&] {
    ok = manager.DownloadPackage(
        info, destination_,
        [&](const DownloadProgress& progress) {
          if (progress.fraction > 0 && !signalled.exchange(true)) receiving.set_value();
        },
        error, debugLog);
  });
  const bool started = receiving.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Timed from the cancel itself: connecting and the first bytes are not part of it.
  const auto cancelled = std::chrono::steady_clock::now();
  manager.Cancel();
  download.join();
  ASSERT_TRUE(started);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - cancelled).count();

  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "Download cancelled.");
  EXPECT_EQ(debugLog, TracePath(2));
  EXPECT_FALSE(fs::exists(destination_));
  EXPECT_EQ(CountTraces(), 3);
  EXPECT_LT(seconds, 15.0) << "the transfer and the remaining attempts must abort at once";
  // The later attempts stop at libcurl's first progress call, before their
  // request is sent.
  EXPECT_EQ(PackageRequests().size(), 1u);
}

// Failed attempts are retried at once; a later success hands back the file
// with the caller's error text untouched and no debug-log path, while the
// failed attempts' traces stay.
TEST_F(DownloadServiceTest, FailedAttemptsThenSuccess) {
  struct Case {
    const char* name;
    nlohmann::json fault;  // applies to the first `count` requests only
    int failures;
  };
  const Case cases[] = {
      {"one server error", {{"fault", "status"}, {"code", 500}}, 1},
      {"two resets", {{"fault", "reset"}, {"after", 100000}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Folder());
    ASSERT_TRUE(service_->Control("clear-records", nlohmann::json::object()));
    nlohmann::json fault = c.fault;
    fault["path"] = "/dl/pkg.bin";
    fault["count"] = c.failures;
    ASSERT_TRUE(service_->Control("fault", fault));
    DownloadInfo info;
    info.urls = {Url("{https}/dl/pkg.bin")};
    info.md5 = Md5Of("pkg.bin");
    DownloadManager manager;
    ProgressLog progress;
    std::string error = "untouched";
    std::string debugLog = "stale";
    EXPECT_TRUE(manager.DownloadPackage(info, destination_, progress.Callback(), error, debugLog))
        << error;
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(debugLog, "");
    EXPECT_EQ(Md5HexOfFile(destination_), info.md5);
    EXPECT_EQ(CountTraces(), c.failures + 1);
    EXPECT_EQ(static_cast<int>(PackageRequests().size()), c.failures + 1);
    const std::vector<double> values = progress.values();
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), 1.0);
  }
}

// Forbids the calling thread, for the rest of its life, to open files for
// reading (Landlock); writing, creating and deleting stay allowed. With
// apply false only asks whether the kernel can. False when it cannot.
bool ForbidReadingFiles(bool apply) {
  if (!apply) {
    return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 1;
  }
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = LANDLOCK_ACCESS_FS_READ_FILE;
  const int ruleset = static_cast<int>(
      syscall(SYS_landlock_create_ruleset, &attr, sizeof attr.handled_access_fs, 0));
  if (ruleset < 0) return false;
  const bool ok = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                  syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
  close(ruleset);
  return ok;
}

// A package that arrived whole but cannot be opened again has no digest:
// with an expected MD5 every attempt fails and the file goes; without one
// nothing is read and the download succeeds. The download thread loses the
// right to open files for reading at its first progress call, when the
// package and its trace are already open.
TEST_F(DownloadServiceTest, PackageThatCannotBeReadBackForItsDigest) {
  if (!ForbidReadingFiles(false)) GTEST_SKIP() << "the kernel has no Landlock";
  struct Case {
    const char* name;
    bool md5Given;
    bool ok;
    const char* error;
    int requests;
    // Plain HTTP where the later attempts must not need the CA file, which
    // the restriction would keep them from reading; a clear-text link
    // without a digest is refused, so that row goes over HTTPS.
    const char* url;
  };
  const Case cases[] = {
      {"digest expected", true, false, "Failed to compute package MD5.", 3, "{http}/dl/pkg.bin"},
      {"no digest expected", false, true, "untouched", 1, "{https}/dl/pkg.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Folder());
    ASSERT_TRUE(service_->Control("clear-records", nlohmann::json::object()));
    DownloadInfo info;
    info.urls = {Url(c.url)};
    if (c.md5Given) info.md5 = Md5Of("pkg.bin");
    DownloadManager manager;
    std::string error = "untouched";
    std::string debugLog;
    bool ok = false;
    std::atomic<bool> forbidden{false};
    // A thread of its own: the restriction cannot be lifted.
    std::thread download([&] {
      bool tried = false;
      ok = manager.DownloadPackage(
          info, destination_,
          [&](const DownloadProgress&) {
            if (!tried) forbidden = ForbidReadingFiles(true);
            tried = true;
          },
          error, debugLog);
    });
    download.join();
    ASSERT_TRUE(forbidden) << "no progress call, or the restriction failed";
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(fs::exists(destination_), c.ok);
    if (c.ok) {
      EXPECT_EQ(Md5HexOfFile(destination_), Md5Of("pkg.bin"));
    }
    EXPECT_EQ(debugLog, c.ok ? "" : TracePath(2));
    EXPECT_EQ(CountTraces(), c.requests);
    EXPECT_EQ(static_cast<int>(PackageRequests().size()), c.requests);
  }
}

// Makes every later thread creation of the calling thread fail as when the
// system has no threads left (seccomp; clone3 reports "not implemented" so
// that the C library falls back to clone). False when the kernel cannot.
bool FailThreadCreation() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Without a thread for hashing while writing, the check reads the file
// back: the download neither throws nor fails for it.
TEST_F(DownloadServiceTest, NoThreadForHashingFallsBackToReadingTheFile) {
  struct Case {
    const char* name;
    bool rightMd5;
    bool ok;
    const char* error;
  };
  const Case cases[] = {
      {"right digest", true, true, "untouched"},
      {"wrong digest", false, false, "Package MD5 mismatch."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadInfo info;
    // A numeric host: libcurl needs no resolver thread either.
    info.urls = {Url("{http}/dl/pkg.bin")};
    info.md5 = c.rightMd5 ? Md5Of("pkg.bin") : kWrongMd5;
    DownloadManager manager;
    ProgressLog progress;
    std::string error = "untouched";
    std::string debugLog;
    bool restricted = false;
    bool threw = false;
    bool ok = false;
    // A thread of its own: the filter cannot be lifted.
    std::thread download([&] {
      restricted = FailThreadCreation();
      if (!restricted) return;
      try {
        ok = manager.DownloadPackage(info, destination_, progress.Callback(), error, debugLog);
      } catch (...) {
        threw = true;
      }
    });
    download.join();
    if (!restricted) GTEST_SKIP() << "the kernel has no seccomp filters";
    EXPECT_FALSE(threw);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(fs::exists(destination_), c.ok);
    if (c.ok) {
      EXPECT_EQ(Md5HexOfFile(destination_), info.md5);
      ASSERT_FALSE(progress.values().empty());
      EXPECT_EQ(progress.values().back(), 1.0);
    }
  }
}

TEST_F(DownloadServiceTest, CancelBeforeTheCallHasNoEffect) {
  DownloadManager manager;
  manager.Cancel();
  DownloadInfo info;
  info.urls = {Url("{https}/dl/pkg.bin")};
  info.md5 = Md5Of("pkg.bin");
  std::string error;
  std::string debugLog;
  EXPECT_TRUE(manager.DownloadPackage(info, destination_, nullptr, error, debugLog)) << error;
  EXPECT_EQ(Md5HexOfFile(destination_), info.md5);
}

// Cancels from the progress callback at fixed points of the transfer, up to
// the last byte: the call ends cancelled, with no file left and no further
// request.
TEST_F(DownloadServiceTest, CancelAtAnyPointLeavesNoPartialFile) {
  struct Case {
    const char* name;
    double at;  // cancel at the first call with at least this fraction
  };
  const Case cases[] = {
      {"at the first call", 0.0},
      {"a quarter in", 0.25},
      {"half way", 0.5},
      {"at the last byte", 1.0},
  };
  DownloadInfo info;
  // About a second per package, in a dozen slices.
  info.urls = {Url("{https}/dl/pkg.bin?fault=slow&rate=2097152")};
  info.md5 = Md5Of("pkg.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service_->Control("clear-records", nlohmann::json::object()));
    DownloadManager manager;
    double cancelledAt = -1;
    const auto cancelAtPoint = [&](const DownloadProgress& progress) {
      if (cancelledAt < 0 && progress.fraction >= c.at) {
        cancelledAt = progress.fraction;
        manager.Cancel();
      }
    };
    std::string error;
    std::string debugLog;
    EXPECT_FALSE(manager.DownloadPackage(info, destination_, cancelAtPoint, error, debugLog));
    EXPECT_GE(cancelledAt, c.at) << "the cancel point was never reached";
    EXPECT_EQ(error, "Download cancelled.");
    EXPECT_FALSE(fs::exists(destination_));
    EXPECT_EQ(PackageRequests().size(), 1u);
    fs::remove(destination_);
  }
}

// Where the service drops the connection in the resume cases: 40 % of the
// package, counted on each answer's own body.
constexpr long long kDropAt = static_cast<long long>(kPackageSize) * 2 / 5;

std::string RangeFrom(long long first) { return "bytes=" + std::to_string(first) + "-"; }

nlohmann::json Fault(const char* mode, long long after, int count) {
  return {{"path", "/dl/pkg.bin"}, {"fault", mode}, {"after", after}, {"count", count}};
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The body bytes the service sent for one recorded /dl/ request: the range
// it answered (or the whole file), cut where a drop fault ended it.
long long ServedBytes(const nlohmann::json& record) {
  const auto& payload = record["payload"];
  const long long size = payload.value("size", 0LL);
  long long bytes = 0;
  const int status = record.value("status", 0);
  if (status == 200) bytes = size;
  if (status == 206) {
    const std::string range = payload.value("contentRange", "");
    long long first = 0, last = -1;
    if (std::sscanf(range.c_str(), "bytes %lld-%lld/", &first, &last) == 2) bytes = last - first + 1;
  }
  const auto& fault = payload["fault"];
  if (fault.value("fault", "") == "drop") bytes = std::min(bytes, fault.value("after", bytes));
  return bytes;
}

// A broken transfer is continued by the next attempt where it broke when,
// and only when, the server named its package and accepted ranges; any
// other answer to the asked range gets the whole package again.
TEST_F(DownloadServiceTest, NextAttemptResumesWhereTheLastBroke) {
  struct Case {
    const char* name;
    const char* query;     // how the server presents the package
    nlohmann::json faults;  // for /dl/pkg.bin, in the order they are served
    bool rightMd5;
    bool ok;
    std::string error;
    std::vector<std::string> ranges;  // the Range each request asked, "" for none
    int traces;
    double maxServed;  // bytes served in all, in packages; 0: not checked
    bool rising;       // progress never went back
    bool sha256 = false;  // the right SHA-256 is expected too
  };
  const std::string partial = CurlText(CURLE_PARTIAL_FILE);
  const Case cases[] = {
      {"dropped twice, resumed twice", "", {Fault("drop", kDropAt, 2)}, true, true, "",
       {"", RangeFrom(kDropAt), RangeFrom(2 * kDropAt)}, 3, 1.05, true},
      // Both digests continue across the attempts.
      {"resumed with SHA-256 beside MD5", "", {Fault("drop", kDropAt, 2)}, true, true, "",
       {"", RangeFrom(kDropAt), RangeFrom(2 * kDropAt)}, 3, 1.05, true, true},
      {"Last-Modified as the validator", "?validator=last-modified", {Fault("drop", kDropAt, 2)}, true,
       true, "", {"", RangeFrom(kDropAt), RangeFrom(2 * kDropAt)}, 3, 1.05, true},
      {"no Accept-Ranges", "?ranges=none", {Fault("drop", kDropAt, 2)}, true, true, "", {"", "", ""}, 3,
       0, false},
      {"no validator", "?validator=none", {Fault("drop", kDropAt, 2)}, true, true, "", {"", "", ""}, 3, 0,
       false},
      {"only a weak ETag", "?validator=weak", {Fault("drop", kDropAt, 2)}, true, true, "", {"", "", ""}, 3,
       0, false},
      {"206 from the wrong start", "", {Fault("drop", kDropAt, 1), Fault("wrong-range", 0, 1)}, true, true,
       "", {"", RangeFrom(kDropAt), ""}, 2, 0, false},
      {"416", "", {Fault("drop", kDropAt, 1), Fault("refuse-range", 0, 1)}, true, true, "",
       {"", RangeFrom(kDropAt), ""}, 2, 0, false},
      {"MD5 mismatch after a resume", "", {Fault("drop", kDropAt, 1)}, false, false,
       "Package MD5 mismatch.", {"", RangeFrom(kDropAt), ""}, 3, 0, false},
      {"dropped in every attempt", "", {Fault("drop", kDropAt / 2, 3)}, true, false, partial,
       {"", RangeFrom(kDropAt / 2), RangeFrom(kDropAt / 2 * 2)}, 3, 0.65, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Folder());
    ASSERT_TRUE(service_->Control("config", {{"faults", c.faults}}));
    ASSERT_TRUE(service_->Control("clear-records", nlohmann::json::object()));
    DownloadInfo info;
    info.urls = {Url(std::string("{https}/dl/pkg.bin") + c.query)};
    info.md5 = c.rightMd5 ? Md5Of("pkg.bin") : kWrongMd5;
    if (c.sha256) info.sha256 = Sha256Of("pkg.bin");
    DownloadManager manager;
    ProgressLog progress;
    std::string error;
    std::string debugLog;
    const bool ok = manager.DownloadPackage(info, destination_, progress.Callback(), error, debugLog);

    EXPECT_EQ(ok, c.ok) << error;
    if (!c.ok) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(fs::exists(destination_), c.ok) << "a kept part must not outlive a failed call";
    if (c.ok) {
      EXPECT_EQ(Md5HexOfFile(destination_), Md5Of("pkg.bin"));
    }
    EXPECT_EQ(CountTraces(), c.traces);

    const auto requests = PackageRequests();
    ASSERT_EQ(requests.size(), c.ranges.size());
    long long served = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const auto& headers = requests[i]["headers"];
      EXPECT_EQ(headers.value("range", ""), c.ranges[i]) << "request " << i;
      // A range is only ever asked for the package the first answer named.
      const std::string ifRange = headers.value("if-range", "");
      EXPECT_EQ(ifRange.empty(), c.ranges[i].empty()) << "request " << i << ": " << ifRange;
      if (!ifRange.empty()) {
        EXPECT_EQ(ifRange.front() == '"', std::string(c.query).empty()) << ifRange;
      }
      served += ServedBytes(requests[i]);
    }
    if (c.maxServed > 0) {
      EXPECT_LE(static_cast<double>(served), c.maxServed * static_cast<double>(kPackageSize));
    }
    // Each attempt's trace shows what it asked and what came back.
    for (int attempt = 0; attempt < c.traces; ++attempt) {
      const std::string trace = ReadText(TracePath(attempt));
      EXPECT_NE(trace.find("* Package request: "), std::string::npos) << trace;
      EXPECT_NE(trace.find("* Package answer: HTTP "), std::string::npos) << trace;
      const std::size_t request = static_cast<std::size_t>(attempt);
      if (request < c.ranges.size() && !c.ranges[request].empty() && c.traces == 3) {
        EXPECT_NE(trace.find("Range: " + c.ranges[request]), std::string::npos) << trace;
        EXPECT_NE(trace.find("If-Range: "), std::string::npos) << trace;
        EXPECT_NE(trace.find("HTTP 206"), std::string::npos) << trace;
      }
    }

    // Progress counts the whole package, the kept part included.
    const auto reports = progress.reports();
    ASSERT_FALSE(reports.empty());
    for (const auto& r : reports) {
      EXPECT_EQ(r.totalBytes, static_cast<int64_t>(kPackageSize));
      EXPECT_LE(r.receivedBytes, r.totalBytes);
    }
    const auto values = progress.values();
    if (c.rising) {
      EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    }
    if (c.ok) {
      EXPECT_EQ(reports.back().fraction, 1.0);
      EXPECT_EQ(reports.back().receivedBytes, static_cast<int64_t>(kPackageSize));
    }
  }
}

// The package was replaced between two attempts: its ETag changed, so the
// asked range is answered with the whole new package, which replaces the
// kept part and passes the new digest. The new file is moved into place, so
// the first answer goes on sending the old bytes up to its drop.
TEST_F(DownloadServiceTest, ReplacedPackageStartsOver) {
  const std::string replacement = zarvek::testing::TestBytes(kPackageSize + 777, 9);
  const std::string staged = service_->AddPackage("staged.bin", replacement);
  const std::string replacementMd5 = Md5HexOfFile(staged);
  ASSERT_TRUE(service_->Control("config", {{"faults", {Fault("drop", kDropAt, 1)}}}));
  DownloadInfo info;
  info.urls = {Url("{https}/dl/pkg.bin")};
  info.md5 = replacementMd5;
  DownloadManager manager;
  bool replaced = false;
  std::vector<DownloadProgress> reports;
  std::string error;
  std::string debugLog;
  const bool ok = manager.DownloadPackage(
      info, destination_,
      [&](const DownloadProgress& progress) {
        reports.push_back(progress);
        if (!replaced) replaced = !std::rename(staged.c_str(), (service_->packageDir() + "/pkg.bin").c_str());
      },
      error, debugLog);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(ok) << error;
  EXPECT_EQ(Md5HexOfFile(destination_), replacementMd5);
  const auto requests = PackageRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["headers"].value("range", ""), RangeFrom(kDropAt));
  EXPECT_EQ(requests[1]["status"], 200);
  EXPECT_EQ(requests[1]["payload"].value("rangeDecision", ""), "If-Range does not name the file");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().totalBytes, static_cast<int64_t>(replacement.size()));
  EXPECT_NE(ReadText(TracePath(1)).find("kept bytes dropped"), std::string::npos);
}

// A cancel while a resumed attempt runs leaves nothing: neither the kept
// part nor what the resumed request added; the last attempt sends nothing.
TEST_F(DownloadServiceTest, CancelDuringResumedAttemptLeavesNothing) {
  ASSERT_TRUE(service_->Control("config", {{"faults", {Fault("drop", kDropAt, 1)}}}));
  DownloadInfo info;
  info.urls = {Url("{https}/dl/pkg.bin")};
  info.md5 = Md5Of("pkg.bin");
  DownloadManager manager;
  long long cancelledAt = -1;
  std::string error;
  std::string debugLog;
  const bool ok = manager.DownloadPackage(
      info, destination_,
      [&](const DownloadProgress& progress) {
        if (cancelledAt < 0 && progress.receivedBytes > kDropAt) {
          cancelledAt = progress.receivedBytes;
          manager.Cancel();
        }
      },
      error, debugLog);
  EXPECT_FALSE(ok);
  EXPECT_GT(cancelledAt, kDropAt) << "the resumed attempt never reported";
  EXPECT_EQ(error, "Download cancelled.");
  EXPECT_FALSE(fs::exists(destination_));
  const auto requests = PackageRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["headers"].value("range", ""), RangeFrom(kDropAt));
}

}  // namespace
}  // namespace zarvek::installer
