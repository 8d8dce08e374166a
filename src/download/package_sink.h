#pragma once

// The destination side of a package transfer: what one attempt hands to the
// next (a kept prefix and its running digest), libcurl's write function,
// which decides per answer whether its body continues, replaces or is not
// the package, and the requests of one attempt with their trace lines.
// Everything here runs on the download thread.

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "download/background_digest.h"
#include "download/range_resume.h"

namespace zarvek::installer {

// What one attempt hands to the next, on the download thread: the prefix
// the destination keeps and the digest of exactly the destination's bytes,
// still running, so that a resumed attempt hashes only its new bytes and
// the whole file is hashed in one pass.
struct DownloadCarryover {
  bool wantDigest = false;  // info asks for MD5 or SHA-256
  bool withSha256 = false;
  std::optional<ResumePoint> resume;          // set while a prefix is kept
  std::unique_ptr<BackgroundDigest> hasher;   // null: the check reads the file back
  StreamDigests digests;                      // of the whole file once a transfer completed

  // Forgets the kept prefix and its digest; the destination must be empty
  // again. The new hasher may fail to start: the check then reads the file.
  void StartOver() {
    resume.reset();
    digests = {};
    hasher.reset();
    if (!wantDigest) return;
    hasher = std::make_unique<BackgroundDigest>();
    if (!hasher->Start(withSha256)) hasher.reset();
  }
};

// libcurl's write-function data for one request: the open destination, the
// carryover whose hasher gets every byte the file takes, and what the
// answer turned out to be once its first body byte (or its end) came.
// spaceError is set when the file system has no room for the package.
struct DestinationSink {
  int fd = -1;
  CURL* handle = nullptr;
  DownloadCarryover* carry = nullptr;
  std::optional<ResumePoint> asked;  // the prefix this request continues
  bool judged = false;
  RangeAnswer answer;
  AnswerUse use = AnswerUse::kNotPackage;
  std::int64_t base = 0;      // package bytes before this answer's body
  std::int64_t total = -1;    // the whole package's size; -1 while unknown
  std::int64_t written = 0;   // package bytes of this answer the file took
  bool roomChecked = false;
  std::string spaceError;

  // Ready for the next request, which continues carry's prefix if any.
  void BeginRequest() {
    asked = carry->resume;
    judged = false;
    answer = {};
    use = AnswerUse::kNotPackage;
    base = 0;
    total = -1;
    written = 0;
    roomChecked = false;
  }
  // Only the body of a successful answer is the package.
  bool IsPackage() const { return judged && (use == AnswerUse::kWhole || use == AnswerUse::kAppend); }
};

// libcurl's write function; userdata is the DestinationSink.
size_t WriteToFile(char* data, size_t size, size_t count, void* userdata);

// What a failed request leaves for the next attempt: the bytes of the
// package the file holds, when the answer named its package and accepted
// ranges (or was itself the continuation of such an answer). Nothing after
// a cancel, a full disk or a refused write, whose file is not to be trusted.
std::optional<ResumePoint> ResumePointAfter(CURLcode result, const DestinationSink& sink,
                                            bool cancelled);

// Opens the destination for an attempt: continuing carry's prefix when the
// file still holds exactly it, else empty (and carry starts over). A file
// descriptor, or -1 when the file cannot be opened.
int OpenDestination(const std::string& path, DownloadCarryover& carry);

// Performs the attempt's request, continuing the kept prefix when there is
// one, and once more for the whole package in the same attempt when the
// server refused the range. Each request and its answer go into the trace.
// error is set only when libcurl refused a range option; nothing was sent then.
CURLcode PerformRequests(CURL* handle, DestinationSink& sink, std::FILE* trace,
                         const std::atomic<bool>& cancelRequested, std::string& error);

}  // namespace zarvek::installer
