#pragma once

#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <string>

#include "api/download_info.h"
#include "core/installer_config.h"
#include "download/download_failure.h"

namespace zarvek::installer {

// The downloader. The session makes one per query or download and may share
// it with the window so that closing the window can cancel it; the cancel
// flag is its only state and is safe to touch from any thread.
class DownloadManager {
 public:
  DownloadManager() = default;
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // The version query. Clears the cancel flag, resets info, and runs the
  // signed query; blocks for the whole transfer. On failure error holds
  // "Failed to fetch download info from version API: " and the reason.
  bool FetchDownloadInfo(const InstallerConfig& config, DownloadInfo& info, std::string& error);

  // Downloads the first of info.urls to destinationPath: up to three
  // attempts, each with its own libcurl trace in the installer's temporary
  // folder, then the size floor (1 MiB) and, when info.md5 or info.sha256 is
  // not empty, the digest checks. A plain-HTTP link with neither digest is
  // refused before any request (nothing touched, no trace). A package the disk has no room for ends the attempts at once
  // with a "Not enough disk space: " text: refused before its first byte is
  // written when the announced size exceeds the free space, or stopped when
  // the disk runs full. Clears the cancel flag first. progress (may be empty) gets the
  // fraction received on this thread while the total is known, then exactly
  // one 1.0 once the file has passed its checks. True: the file is complete
  // and checked, error is untouched, debugLogPath is empty. False: error
  // holds the reason and debugLogPath the last attempt's trace path (empty
  // when no attempt was made); kind (when given) says what kind of failure
  // it was, kNone on success. Blocks; call it on a worker thread.
  bool DownloadPackage(const DownloadInfo& info, const std::string& destinationPath,
                       std::function<void(double)> progress, std::string& error,
                       std::string& debugLogPath, DownloadFailure* kind = nullptr);

  // Aborts the running download and its remaining attempts. Any thread;
  // returns at once. Has no effect on a DownloadPackage that starts later.
  void Cancel();

 private:
  struct WrittenDigest;

  // One transfer attempt into destinationPath with its trace in debugLogPath.
  // When digest is given, the digests info asks for are computed alongside
  // and handed back there (empty when they could not be). On failure kind
  // says what kind it was.
  bool DownloadFileOnce(const std::string& url, const std::string& destinationPath,
                        const std::string& debugLogPath, std::function<void(double)> progress,
                        std::string& error, DownloadFailure& kind,
                        WrittenDigest* digest = nullptr);

  // DownloadPackage's attempts, after the flag and the trace path are reset.
  bool RunAttempts(const DownloadInfo& info, const std::string& destinationPath,
                   std::function<void(double)> progress, std::string& error,
                   std::string& debugLogPath, DownloadFailure& kind);

  // The verdict on a finished transfer: true when it succeeded; otherwise
  // the destination is deleted and error and kind say why, in this order:
  // cancelled, no room, libcurl's error, an HTTP status of 400 or more.
  bool Conclude(CURLcode result, long responseCode, const std::string& spaceError,
                const std::string& destinationPath, std::string& error,
                DownloadFailure& kind) const;

  std::atomic<bool> cancelRequested_{false};
};

}  // namespace zarvek::installer
