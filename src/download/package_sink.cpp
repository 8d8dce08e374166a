#include "download/package_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "api/curl_transfer.h"
#include "download/disk_space.h"
#include "download/download_errors.h"

namespace zarvek::installer {
namespace {

// Empties the destination and forgets the prefix and its digest: the answer
// brings the package from byte 0. False when the file cannot be truncated.
bool EmptyDestination(DestinationSink& sink) {
  sink.carry->StartOver();
  return ::ftruncate(sink.fd, 0) == 0 && ::lseek(sink.fd, 0, SEEK_SET) == 0;
}

// Decides, once per request, what the answer's body is for the file. False
// when the file cannot be made ready for it.
bool JudgeOnce(DestinationSink& sink) {
  if (sink.judged) return true;
  sink.judged = true;
  sink.answer = ReadRangeAnswer(sink.handle);
  sink.use = JudgeAnswer(sink.answer, sink.asked ? &*sink.asked : nullptr);
  switch (sink.use) {
    case AnswerUse::kAppend:
      sink.base = sink.asked->keptBytes;
      sink.total = sink.asked->totalBytes;
      return true;
    case AnswerUse::kWhole:
      sink.total = sink.answer.contentLength > 0 ? sink.answer.contentLength : -1;
      [[fallthrough]];
    case AnswerUse::kNotPackage:
      // A prefix is continued by a matching 206 only.
      return !sink.asked || EmptyDestination(sink);
    case AnswerUse::kStartOver:
      return true;
  }
  return true;
}

// Before the first byte of a successful answer is written: the size the
// server announced must fit in the free space.
bool RoomForAnnouncedSize(DestinationSink& sink) {
  if (sink.roomChecked) return true;
  sink.roomChecked = true;
  if (!sink.IsPackage()) return true;
  // A 206 announces only the rest; the kept prefix is on the disk already.
  return HasRoomFor(sink.fd, static_cast<long long>(sink.answer.contentLength), sink.spaceError);
}

// One line in the attempt's trace, beside libcurl's: what is asked for.
void TraceRequest(std::FILE* trace, const std::optional<ResumePoint>& asked) {
  if (!asked) {
    std::fprintf(trace, "* Package request: the whole package\n");
  } else {
    std::fprintf(trace, "* Package request: bytes %lld- of %lld (the rest), If-Range: %s\n",
                 static_cast<long long>(asked->keptBytes), static_cast<long long>(asked->totalBytes),
                 asked->validator.c_str());
  }
  std::fflush(trace);
}

const char* UseText(AnswerUse use, bool asked) {
  switch (use) {
    case AnswerUse::kAppend: return "continues the kept bytes";
    case AnswerUse::kWhole: return asked ? "the whole package: kept bytes dropped" : "the whole package";
    case AnswerUse::kStartOver: return "range refused: kept bytes dropped, asking for the whole package";
    case AnswerUse::kNotPackage: return "not the package";
  }
  return "";
}

// ... and how it was answered, once the request ended.
void TraceAnswer(std::FILE* trace, const DestinationSink& sink, CURLcode result) {
  if (!sink.judged) {
    std::fprintf(trace, "* Package answer: none (%s)\n", curl_easy_strerror(result));
  } else {
    const RangeAnswer& a = sink.answer;
    std::fprintf(trace, "* Package answer: HTTP %ld, length %lld", a.status,
                 static_cast<long long>(a.contentLength));
    if (a.rangeFirst >= 0) {
      std::fprintf(trace, ", range %lld-%lld/%lld", static_cast<long long>(a.rangeFirst),
                   static_cast<long long>(a.rangeLast), static_cast<long long>(a.rangeTotal));
    }
    std::fprintf(trace, ": %s", UseText(sink.use, sink.asked.has_value()));
    if (sink.IsPackage()) {
      std::fprintf(trace, "; the file holds %lld bytes of the package",
                   static_cast<long long>(sink.base + sink.written));
    }
    std::fprintf(trace, " (%s)\n", curl_easy_strerror(result));
  }
  std::fflush(trace);
}

}  // namespace

// Writes the whole block or as much as the file system takes; anything
// short of the block makes libcurl end the transfer with a write error, as
// does an answer that refused the asked range (its body is not written).
size_t WriteToFile(char* data, size_t size, size_t count, void* userdata) {
  auto* sink = static_cast<DestinationSink*>(userdata);
  const size_t total = size * count;
  if (!JudgeOnce(*sink) || sink->use == AnswerUse::kStartOver) return 0;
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
  if (sink->carry->hasher) sink->carry->hasher->Feed(data, done);
  if (sink->IsPackage()) sink->written += static_cast<std::int64_t>(done);
  return done;
}

// What a failed request leaves for the next attempt: the bytes of the
// package the file holds, when the answer named its package and accepted
// ranges (or was itself the continuation of such an answer). Nothing after
// a cancel, a full disk or a refused write, whose file is not to be trusted.
std::optional<ResumePoint> ResumePointAfter(CURLcode result, const DestinationSink& sink,
                                            bool cancelled) {
  if (result == CURLE_OK || result == CURLE_WRITE_ERROR || result == CURLE_ABORTED_BY_CALLBACK ||
      cancelled || !sink.spaceError.empty() || !sink.IsPackage()) {
    return std::nullopt;
  }
  const std::int64_t kept = sink.base + sink.written;
  if (kept <= 0 || sink.total <= 0 || kept >= sink.total) return std::nullopt;
  if (sink.use == AnswerUse::kAppend) return ResumePoint{kept, sink.total, sink.asked->validator};
  const std::string validator = ResumeValidator(sink.answer);
  if (validator.empty() || !sink.answer.acceptsByteRanges) return std::nullopt;
  return ResumePoint{kept, sink.total, validator};
}

// Opens the destination for this attempt: continuing carry's prefix when the
// file still holds exactly it, else empty (and the carryover starts over).
int OpenDestination(const std::string& path, DownloadCarryover& carry) {
  if (carry.resume) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) == 0 && info.st_size == carry.resume->keptBytes &&
        ::lseek(fd, 0, SEEK_END) == carry.resume->keptBytes) {
      return fd;
    }
    if (fd >= 0) ::close(fd);
  }
  carry.StartOver();
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

CURLcode PerformRequests(CURL* handle, DestinationSink& sink, std::FILE* trace,
                         const std::atomic<bool>& cancelRequested, std::string& error) {
  CURLcode result = CURLE_OK;
  // Twice at most: a refused range is asked again for the whole package.
  for (int request = 0; request < 2; ++request) {
    sink.BeginRequest();
    const std::string range = sink.asked ? RangeFrom(sink.asked->keptBytes) : std::string();
    CurlSlist headers;
    if (sink.asked && !AppendHeader(headers, ("If-Range: " + sink.asked->validator).c_str())) {
      error = kCannotAddResumeHeader;
      return CURLE_OK;
    }
    CurlOptions options(handle);
    CURL_SET(options, CURLOPT_RANGE, sink.asked ? range.c_str() : nullptr);
    CURL_SET(options, CURLOPT_HTTPHEADER, headers.get());
    if (!options.ok()) {
      error = options.error();
      return CURLE_OK;
    }
    TraceRequest(trace, sink.asked);
    result = curl_easy_perform(handle);
    // An answer without a body (a 416, an empty file) is judged here.
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 0 && !JudgeOnce(sink)) result = CURLE_WRITE_ERROR;
    TraceAnswer(trace, sink, result);
    if (sink.use != AnswerUse::kStartOver || cancelRequested.load()) break;
    if (!EmptyDestination(sink)) break;
  }
  // The list is gone; the handle, cleaned up later, must not point at it.
  // Clearing an option cannot be refused, and nothing is sent after it.
  CurlOptions clear(handle);
  CURL_SET(clear, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  return result;
}

}  // namespace zarvek::installer
