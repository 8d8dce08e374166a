#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "api/download_info.h"
#include "core/installer_config.h"
#include "download/download_failure.h"

namespace zarvek::installer {

struct DownloadCarryover;

// How far a package download has come, as its transfer reports it.
// Only the body of a successful (2xx) answer counts; a resumed attempt
// counts the bytes kept from the attempts before it too, so the values never
// go back except when the download starts over from byte 0.
struct DownloadProgress {
  double fraction = 0.0;       // receivedBytes of totalBytes, 0 to 1
  int64_t receivedBytes = 0;   // of the whole package, kept prefix included
  int64_t totalBytes = 0;      // the whole package's size as the server announced it
};
// Called on the download thread.
using DownloadProgressFunction = std::function<void(const DownloadProgress&)>;

// The downloader. The session makes one per query or download and may share
// it with the window so that closing the window can cancel it; the cancel
// flag is its only state and is safe to touch from any thread.
class DownloadManager {
 public:
  DownloadManager() = default;
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // The version query. Resets info and runs the signed query; blocks for
  // the whole transfer. A Cancel() before or during it ends it early as a
  // failure (a manager serves one query). On failure error holds
  // "Failed to fetch download info from version API: " and the reason.
  bool FetchDownloadInfo(const InstallerConfig& config, DownloadInfo& info, std::string& error);

  // Downloads the first of info.urls to destinationPath: up to three
  // attempts, each with its own libcurl trace in the installer's temporary
  // folder, then the size floor (1 MiB) and, when info.md5 or info.sha256 is
  // not empty, the digest checks over the whole file. An attempt that broke
  // off inside an answer that named its package (a strong ETag, else
  // Last-Modified) and accepted byte ranges keeps what it received, and the
  // next attempt asks only for the rest (Range, If-Range); any other answer
  // to that request gets the whole package asked for again, in the same
  // attempt when the range was refused. The trace shows each request's range
  // and what its answer meant. A plain-HTTP link with neither digest is
  // refused before any request (nothing touched, no trace). A package the
  // disk has no room for ends the attempts at once with a "Not enough disk
  // space: " text: refused before its first byte is written when the
  // announced size exceeds the free space, or stopped when the disk runs
  // full. Clears the cancel flag first. progress (may be empty) gets what was
  // received on this thread while the total is known, then exactly one
  // fraction 1.0 (with the file's size) once the file has passed its checks.
  // True: the file is complete and checked, error is untouched, debugLogPath
  // is empty. False: no received byte stays at destinationPath (a kept part
  // included), error holds the reason and debugLogPath the last attempt's
  // trace path (empty when no attempt was made); kind (when given) says what
  // kind of failure it was, kNone on success. Blocks; call it on a worker thread.
  bool DownloadPackage(const DownloadInfo& info, const std::string& destinationPath,
                       DownloadProgressFunction progress, std::string& error,
                       std::string& debugLogPath, DownloadFailure* kind = nullptr);

  // Aborts the running download and its remaining attempts, or the version
  // query. Any thread; returns at once. Has no effect on a DownloadPackage
  // that starts later.
  void Cancel();

 private:
  // One transfer attempt into destinationPath with its trace in debugLogPath.
  // carry holds what the attempts before left: a kept prefix to continue and
  // its running digest; on return it holds what this one leaves (a prefix
  // only when the attempt failed in a way the next one may continue, and the
  // digests of the whole file when the transfer completed). On failure kind
  // says what kind it was.
  bool DownloadFileOnce(const std::string& url, const std::string& destinationPath,
                        const std::string& debugLogPath, DownloadProgressFunction progress,
                        std::string& error, DownloadFailure& kind, DownloadCarryover& carry);

  // DownloadPackage's attempts, after the flag and the trace path are reset.
  bool RunAttempts(const DownloadInfo& info, const std::string& destinationPath,
                   DownloadProgressFunction progress, std::string& error,
                   std::string& debugLogPath, DownloadFailure& kind);

  // The verdict on a finished transfer: true when it succeeded; otherwise
  // the destination is deleted (unless keepPartial: the next attempt
  // continues it) and error and kind say why, in this order: cancelled, no
  // room, libcurl's error, an HTTP status of 400 or more.
  bool Conclude(CURLcode result, long responseCode, const std::string& spaceError,
                bool keepPartial, const std::string& destinationPath, std::string& error,
                DownloadFailure& kind) const;

  std::atomic<bool> cancelRequested_{false};
};

}  // namespace zarvek::installer
