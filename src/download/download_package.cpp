#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

#include "api/curl_transfer.h"
#include "download/background_md5.h"
#include "download/disk_space.h"
#include "download/download_errors.h"
#include "download/download_manager.h"
#include "download/md5_file.h"
#include "platform/runtime_settings.h"
#include "platform/temp_dir.h"

namespace zarvek::installer {

// What DownloadFileOnce computed alongside the transfer: the MD5 of the
// `size` bytes that the destination took, in order, or empty text.
struct DownloadManager::WrittenDigest {
  std::string md5Hex;
  std::uint64_t size = 0;
};

namespace {

constexpr int kAttempts = 3;
// The smallest package accepted: 1 MiB.
constexpr long long kMinimumPackageBytes = 1048576;
// libcurl's receive buffer, as the curl tool sizes it: six times fewer reads,
// writes and callbacks per MiB than the 16 KiB default, which makes the
// transfer itself about a quarter cheaper on a fast link.
constexpr long kReceiveBufferBytes = 102400;

// libcurl's progress-function data; lives on the attempt's stack.
struct TransferContext {
  std::function<void(double)> progress;
  const std::atomic<bool>* cancelRequested = nullptr;
};

// libcurl's write-function data: the open destination and, when a digest
// is wanted, the hasher that gets every byte the file took. spaceError is
// set when the file system has no room for the package.
struct DestinationSink {
  int fd = -1;
  BackgroundMd5* digest = nullptr;
  CURL* handle = nullptr;
  bool roomChecked = false;
  std::string spaceError;
};

// Before the first byte of a successful answer is written: the size the
// server announced must fit in the free space.
bool RoomForAnnouncedSize(DestinationSink& sink) {
  if (sink.roomChecked) return true;
  sink.roomChecked = true;
  long status = 0;
  curl_off_t announced = -1;
  curl_easy_getinfo(sink.handle, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(sink.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (status < 200 || status >= 300) return true;
  return HasRoomFor(sink.fd, static_cast<long long>(announced), sink.spaceError);
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Writes the whole block or as much as the file system takes; anything
// short of the block makes libcurl end the transfer with a write error.
size_t WriteToFile(char* data, size_t size, size_t count, void* userdata) {
  auto* sink = static_cast<DestinationSink*>(userdata);
  const size_t total = size * count;
  if (!RoomForAnnouncedSize(*sink)) return 0;
  size_t done = 0;
  while (done < total) {
    const ssize_t wrote = ::write(sink->fd, data + done, total - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && (errno == ENOSPC || errno == EDQUOT)) {
      sink->spaceError = kDiskFilledDuringDownload;
    }
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  if (sink->digest != nullptr) sink->digest->Feed(data, done);
  return done;
}

// Runs on the download thread inside the transfer; a non-zero result makes
// libcurl abort it.
int CurlProgress(void* clientp, curl_off_t expected, curl_off_t received, curl_off_t, curl_off_t) {
  const auto* context = static_cast<const TransferContext*>(clientp);
  if (context->cancelRequested->load()) return 1;
  if (!context->progress || expected <= 0) return 0;
  context->progress(static_cast<double>(received) / static_cast<double>(expected));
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

bool CanOpenForReading(const std::string& path) {
  return static_cast<bool>(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
}

// The digest of the destination as reading the file gives it: the one
// computed while it was written when it covers as many bytes as the file
// holds now and the file can be read at all, else (the file was changed
// behind the writer's back, no digest was made, or the file cannot be
// opened) read from the file, which is empty text when it cannot be opened.
std::string PackageMd5(const std::string& path, long long size, const std::string& writtenMd5,
                       std::uint64_t writtenSize) {
  if (!writtenMd5.empty() && size >= 0 && static_cast<std::uint64_t>(size) == writtenSize &&
      CanOpenForReading(path)) {
    return writtenMd5;
  }
  return Md5HexOfFile(path);
}

// The checks a transferred file must pass. On failure deletes it and sets
// error.
bool CheckPackage(const std::string& path, const std::string& expectedMd5,
                  const std::string& writtenMd5, std::uint64_t writtenSize, std::string& error) {
  const long long size = FileSizeOrMinusOne(path);
  if (size < kMinimumPackageBytes) {
    RemoveFile(path);
    error = kFileSizeErrorPrefix + std::to_string(size);
    return false;
  }
  if (expectedMd5.empty()) return true;
  const std::string actual = PackageMd5(path, size, writtenMd5, writtenSize);
  const char* failure = nullptr;
  if (actual.empty()) {
    failure = kCannotComputeMd5;
  } else if (!Md5EqualsIgnoreCase(actual, expectedMd5)) {
    failure = kMd5Mismatch;
  }
  if (failure == nullptr) return true;
  RemoveFile(path);
  error = failure;
  return false;
}

}  // namespace

void DownloadManager::Cancel() { cancelRequested_.exchange(true); }

bool DownloadManager::DownloadPackage(const DownloadInfo& info, const std::string& destinationPath,
                                      std::function<void(double)> progress, std::string& error,
                                      std::string& debugLogPath) {
  cancelRequested_.store(false);
  debugLogPath.clear();
  if (info.urls.empty()) {
    error = kMissingDownloadUrl;
    return false;
  }
  const std::string& url = info.urls.front();
  std::string attemptError;
  std::string attemptLog;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    RemoveFile(destinationPath);
    // The traces get predictable names, so the folder must be the user's
    // own; an unsafe folder fails the attempt instead of being written to.
    std::string folderError;
    const bool folderReady = platform::EnsureInstallerTempFolder(folderError);
    attemptLog = DebugLogPathFor(platform::InstallerTempFolder(), attempt);
    attemptError.clear();
    if (!folderReady) {
      attemptError = folderError;
      continue;
    }
    WrittenDigest digest;
    WrittenDigest* wanted = info.md5.empty() ? nullptr : &digest;
    if (!DownloadFileOnce(url, destinationPath, attemptLog, progress, attemptError, wanted)) {
      // A full disk stays full for the next attempt.
      if (IsDiskSpaceError(attemptError)) break;
      continue;
    }
    if (!CheckPackage(destinationPath, info.md5, digest.md5Hex, digest.size, attemptError)) {
      continue;
    }
    if (progress) progress(1.0);
    return true;
  }
  error = attemptError.empty() ? std::string(kDownloadFailed) : attemptError;
  debugLogPath = attemptLog;
  return false;
}

bool DownloadManager::DownloadFileOnce(const std::string& url, const std::string& destinationPath,
                                       const std::string& debugLogPath,
                                       std::function<void(double)> progress, std::string& error,
                                       WrittenDigest* digest) {
  if (!IsNetworkUrl(url)) {
    error = kOnlyNetworkUrls;
    return false;
  }
  UniqueFd destination(
      ::open(destinationPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!destination) {
    error = kCannotCreateDestination;
    return false;
  }
  std::unique_ptr<std::FILE, FileCloser> debugLog(std::fopen(debugLogPath.c_str(), "w"));
  if (!debugLog) {
    error = kCannotCreateDebugLog;
    return false;
  }
  CurlEasy handle = NewTransferHandle();
  if (!handle) {
    error = kCurlInitFailed;
    return false;
  }
  TransferContext context{std::move(progress), &cancelRequested_};
  BackgroundMd5 hasher;
  // User agent and TLS verification come with the handle.
  CURL* h = handle.get();
  DestinationSink sink;
  sink.fd = destination.get();
  sink.handle = h;
  if (digest != nullptr && hasher.Start()) sink.digest = &hasher;

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteToFile);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 600L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, CurlProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &context);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_STDERR, debugLog.get());
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);

  const CURLcode result = curl_easy_perform(h);
  long responseCode = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &responseCode);
  handle.reset();
  // On a full disk the trace's last buffered lines need the room the partial
  // package takes.
  if (!sink.spaceError.empty()) {
    destination.reset();
    RemoveFile(destinationPath);
  }
  debugLog.reset();
  if (digest != nullptr) {
    const bool complete = result == CURLE_OK && responseCode < 400 && !cancelRequested_.load();
    if (complete) digest->md5Hex = hasher.Finish(&digest->size);
  }
  destination.reset();

  if (cancelRequested_.load()) {
    RemoveFile(destinationPath);
    error = kDownloadCancelled;
    return false;
  }
  if (result != CURLE_OK) {
    RemoveFile(destinationPath);
    error = sink.spaceError.empty() ? curl_easy_strerror(result) : sink.spaceError;
    return false;
  }
  if (responseCode < 400) return true;
  RemoveFile(destinationPath);
  error = kHttpStatusPrefix + std::to_string(responseCode);
  return false;
}

}  // namespace zarvek::installer
