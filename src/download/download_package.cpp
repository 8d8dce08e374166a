#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/curl_transfer.h"
#include "core/install_defaults.h"
#include "download/background_digest.h"
#include "download/download_errors.h"
#include "download/download_manager.h"
#include "download/md5_file.h"
#include "download/package_sink.h"
#include "download/range_resume.h"
#include "platform/run_leftovers.h"
#include "platform/runtime_settings.h"
#include "platform/unique_fd.h"
#include "platform/temp_dir.h"

namespace zarvek::installer {
namespace {

constexpr int kAttempts = 3;
// libcurl's receive buffer, as the curl tool sizes it: six times fewer reads,
// writes and callbacks per MiB than the 16 KiB default, which makes the
// transfer itself about a quarter cheaper on a fast link.
constexpr long kReceiveBufferBytes = 102400;

// libcurl's progress-function data; lives on the attempt's stack.
struct TransferContext {
  DownloadProgressFunction progress;
  const std::atomic<bool>* cancelRequested = nullptr;
  const DestinationSink* sink = nullptr;
};

using platform::UniqueFd;

// Runs on the download thread inside the transfer; a non-zero result makes
// libcurl abort it. Reports the package bytes the destination holds, kept prefix included,
// never libcurl's own counts, which include error pages.
int CurlProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* context = static_cast<const TransferContext*>(clientp);
  if (context->cancelRequested->load()) return 1;
  const DestinationSink& sink = *context->sink;
  if (!context->progress || !sink.IsPackage() || sink.total <= 0) return 0;
  const std::int64_t received = sink.base + sink.written;
  context->progress({static_cast<double>(received) / static_cast<double>(sink.total), received,
                     sink.total});
  return 0;
}

std::string DebugLogPathFor(const std::string& folder, int attempt) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(platform::Now().time_since_epoch()).count();
  return folder + "/insDowCurlDebug_" + std::to_string(seconds) + "_" + std::to_string(attempt) +
         ".txt";
}

long long FileSizeOrMinusOne(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<long long>(info.st_size);
}

void RemoveFile(const std::string& path) { std::remove(path.c_str()); }

bool IsNetworkUrl(const std::string& url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

bool IsClearTextWithoutDigest(const std::string& url, const DownloadInfo& info) {
  return url.starts_with("http://") && info.md5.empty() && info.sha256.empty();
}

bool CanOpenForReading(const std::string& path) {
  return static_cast<bool>(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
}

// The digest of the destination as reading the file gives it: the one
// computed while it was written when it covers as many bytes as the file
// holds now and the file can be read at all, else (the file was changed
// behind the writer's back, no digest was made, or the file cannot be
// opened) read from the file, which is empty text when it cannot be opened.
std::string PackageDigest(const std::string& path, DigestKind kind, long long size,
                          const std::string& writtenHex, std::uint64_t writtenSize) {
  if (!writtenHex.empty() && size >= 0 && static_cast<std::uint64_t>(size) == writtenSize &&
      CanOpenForReading(path)) {
    return writtenHex;
  }
  return DigestHexOfFile(path, kind);
}

// The failure text of one digest check, or null when it passes.
const char* DigestFailure(const std::string& actual, const std::string& expected,
                          const char* cannotCompute, const char* mismatch) {
  if (actual.empty()) return cannotCompute;
  return Md5EqualsIgnoreCase(actual, expected) ? nullptr : mismatch;
}

// The checks a transferred file must pass: the size floor, then the MD5 and
// the SHA-256 that info asks for. On failure deletes it and sets error.
bool CheckPackage(const std::string& path, const DownloadInfo& info, const StreamDigests& written,
                  std::string& error) {
  const long long size = FileSizeOrMinusOne(path);
  if (size < kMinimumPackageBytes) {
    RemoveFile(path);
    error = kFileSizeErrorPrefix + std::to_string(size);
    return false;
  }
  const char* failure = nullptr;
  if (!info.md5.empty()) {
    const std::string actual = PackageDigest(path, DigestKind::kMd5, size, written.md5Hex, written.bytes);
    failure = DigestFailure(actual, info.md5, kCannotComputeMd5, kMd5Mismatch);
  }
  if (failure == nullptr && !info.sha256.empty()) {
    const std::string actual =
        PackageDigest(path, DigestKind::kSha256, size, written.sha256Hex, written.bytes);
    failure = DigestFailure(actual, info.sha256, kCannotComputeSha256, kSha256Mismatch);
  }
  if (failure == nullptr) return true;
  RemoveFile(path);
  error = failure;
  return false;
}

}  // namespace

void DownloadManager::Cancel() { cancelRequested_.exchange(true); }

bool DownloadManager::DownloadPackage(const DownloadInfo& info, const std::string& destinationPath,
                                      DownloadProgressFunction progress, std::string& error,
                                      std::string& debugLogPath, DownloadFailure* kind) {
  cancelRequested_.store(false);
  debugLogPath.clear();
  DownloadFailure failure = DownloadFailure::kNone;
  const bool ok = RunAttempts(info, destinationPath, std::move(progress), error, debugLogPath, failure);
  if (kind != nullptr) *kind = failure;
  return ok;
}

bool DownloadManager::RunAttempts(const DownloadInfo& info, const std::string& destinationPath,
                                  DownloadProgressFunction progress, std::string& error,
                                  std::string& debugLogPath, DownloadFailure& kind) {
  if (info.urls.empty()) {
    error = kMissingDownloadUrl;
    kind = DownloadFailure::kNetwork;
    return false;
  }
  const std::string& url = info.urls.front();
  if (IsClearTextWithoutDigest(url, info)) {
    error = kInsecureLinkWithoutDigest;
    kind = DownloadFailure::kRefused;
    return false;
  }
  std::string attemptError;
  std::string attemptLog;
  DownloadCarryover carry;
  carry.withSha256 = !info.sha256.empty();
  carry.wantDigest = !info.md5.empty() || carry.withSha256;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // A prefix the last attempt kept is continued, not deleted.
    if (!carry.resume) RemoveFile(destinationPath);
    // The traces get predictable names, so the folder must be the user's
    // own; an unsafe folder fails the attempt instead of being written to.
    std::string folderError;
    const bool folderReady = platform::EnsureInstallerTempFolder(folderError);
    attemptLog = DebugLogPathFor(platform::InstallerTempFolder(), attempt);
    attemptError.clear();
    if (!folderReady) {
      attemptError = folderError;
      kind = DownloadFailure::kLocal;
      continue;
    }
    platform::NoteRunEntry(attemptLog);
    if (!DownloadFileOnce(url, destinationPath, attemptLog, progress, attemptError, kind, carry)) {
      // A full disk stays full.
      if (kind == DownloadFailure::kDiskSpace) break;
      continue;
    }
    if (!CheckPackage(destinationPath, info, carry.digests, attemptError)) {
      kind = DownloadFailure::kChecksum;
      continue;
    }
    if (progress) {
      std::error_code sizeError;
      const auto size = static_cast<int64_t>(std::filesystem::file_size(destinationPath, sizeError));
      progress({1.0, sizeError ? 0 : size, sizeError ? 0 : size});
    }
    kind = DownloadFailure::kNone;
    return true;
  }
  // A kept prefix never outlives the call.
  if (carry.resume) RemoveFile(destinationPath);
  error = attemptError.empty() ? std::string(kDownloadFailed) : attemptError;
  debugLogPath = attemptLog;
  return false;
}

bool DownloadManager::DownloadFileOnce(const std::string& url, const std::string& destinationPath,
                                       const std::string& debugLogPath,
                                       DownloadProgressFunction progress, std::string& error,
                                       DownloadFailure& kind, DownloadCarryover& carry) {
  if (!IsNetworkUrl(url)) {
    error = kOnlyNetworkUrls;
    kind = DownloadFailure::kRefused;
    return false;
  }
  kind = DownloadFailure::kLocal;
  UniqueFd destination(OpenDestination(destinationPath, carry));
  if (!destination) {
    carry.resume.reset();
    error = kCannotCreateDestination;
    return false;
  }
  platform::UniqueFile debugLog(std::fopen(debugLogPath.c_str(), "w"));
  if (!debugLog) {
    error = kCannotCreateDebugLog;
    return false;
  }
  // User agent, TLS verification and the allowed protocols come with the handle.
  CurlEasy handle = NewTransferHandle(url, error);
  if (!handle) return false;
  CURL* h = handle.get();
  DestinationSink sink;
  sink.fd = destination.get();
  sink.handle = h;
  sink.carry = &carry;
  TransferContext context{std::move(progress), &cancelRequested_, &sink};

  CurlOptions options(h);
  CURL_SET(options, CURLOPT_WRITEFUNCTION, WriteToFile);
  CURL_SET(options, CURLOPT_WRITEDATA, &sink);
  CURL_SET(options, CURLOPT_FOLLOWLOCATION, 1L);
  CURL_SET(options, CURLOPT_CONNECTTIMEOUT, 30L);
  CURL_SET(options, CURLOPT_TIMEOUT, 600L);
  CURL_SET(options, CURLOPT_NOPROGRESS, 0L);
  CURL_SET(options, CURLOPT_XFERINFOFUNCTION, CurlProgress);
  CURL_SET(options, CURLOPT_XFERINFODATA, &context);
  CURL_SET(options, CURLOPT_VERBOSE, 1L);
  CURL_SET(options, CURLOPT_STDERR, debugLog.get());
  CURL_SET(options, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  if (!options.ok()) {
    error = options.error();
    return false;
  }

  const CURLcode result = PerformRequests(h, sink, debugLog.get(), cancelRequested_, error);
  if (!error.empty()) {
    // A range option was refused before the request went out.
    carry.resume.reset();
    carry.hasher.reset();
    destination.Reset();
    RemoveFile(destinationPath);
    return false;
  }
  const long responseCode = sink.answer.status;
  handle.reset();
  const bool cancelled = cancelRequested_.load();
  // On a full disk the trace's last buffered lines need the room the partial
  // package takes.
  if (!sink.spaceError.empty()) {
    destination.Reset();
    RemoveFile(destinationPath);
  }
  debugLog.reset();
  const bool complete = result == CURLE_OK && responseCode < 400 && !cancelled;
  if (complete && carry.hasher) carry.digests = carry.hasher->Finish();
  carry.resume = ResumePointAfter(result, sink, cancelled);
  if (!carry.resume) carry.hasher.reset();
  destination.Reset();
  return Conclude(result, responseCode, sink.spaceError, carry.resume.has_value(), destinationPath,
                  error, kind);
}

bool DownloadManager::Conclude(CURLcode result, long responseCode, const std::string& spaceError,
                               bool keepPartial, const std::string& destinationPath,
                               std::string& error, DownloadFailure& kind) const {
  kind = DownloadFailure::kNone;
  if (responseCode < 400 && result == CURLE_OK && !cancelRequested_.load()) return true;
  if (!keepPartial) RemoveFile(destinationPath);
  if (cancelRequested_.load()) {
    error = kDownloadCancelled;
    kind = DownloadFailure::kCancelled;
  } else if (!spaceError.empty()) {
    error = spaceError;
    kind = DownloadFailure::kDiskSpace;
  } else if (result != CURLE_OK) {
    error = curl_easy_strerror(result);
    kind = DownloadFailure::kNetwork;
  } else {
    error = kHttpStatusPrefix + std::to_string(responseCode);
    kind = DownloadFailure::kNetwork;
  }
  return false;
}

}  // namespace zarvek::installer
