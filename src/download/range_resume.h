#pragma once

// Resuming a package download where an interrupted attempt stopped: what the
// next attempt asks for, and what the server's answer to that request means.
// Pure functions over the answer's headers; no state of their own.

#include <curl/curl.h>

#include <cstdint>
#include <string>

namespace zarvek::installer {

// What an interrupted attempt leaves for the next one: the destination holds
// the first keptBytes of a package of totalBytes, and validator (sent as
// If-Range) names that package, so that a range of it may be asked for.
struct ResumePoint {
  std::int64_t keptBytes = 0;
  std::int64_t totalBytes = 0;
  std::string validator;  // a strong ETag as sent, else the Last-Modified date
};

// The parts of a transfer's final answer (after redirects) that decide
// whether and how it continues a kept prefix.
struct RangeAnswer {
  long status = 0;
  std::int64_t contentLength = -1;  // -1 when not announced
  std::string etag;                 // as sent, quotes included; empty when absent
  std::string lastModified;         // empty when absent
  bool acceptsByteRanges = false;   // "Accept-Ranges: bytes"
  // Content-Range "bytes first-last/total"; all -1 when absent or malformed.
  std::int64_t rangeFirst = -1;
  std::int64_t rangeLast = -1;
  std::int64_t rangeTotal = -1;
};

// Reads the final answer's status and headers from libcurl. Call it on the
// transfer's thread, from its write callback or after it ended.
RangeAnswer ReadRangeAnswer(CURL* handle);

// Parses a Content-Range value "bytes first-last/total" into answer; a value
// of any other form (a "*" total, an unsatisfied range) leaves -1 there.
void ParseContentRange(const std::string& value, RangeAnswer& answer);

// What the body of an answer is for the destination.
enum class AnswerUse {
  kWhole,       // a 2xx answer with the package from its first byte
  kAppend,      // a 206 that continues exactly where the kept bytes end
  kStartOver,   // the asked range was refused (416) or answered with other
                // bytes (another start, another total, another ETag)
  kNotPackage,  // any other status: an error page, not the package
};

// Judges answer to a request that asked to resume at `asked`, or for the
// whole package when asked is null.
AnswerUse JudgeAnswer(const RangeAnswer& answer, const ResumePoint* asked);

// The validator a later If-Range may carry: the strong ETag, else the
// Last-Modified date; empty when the answer has neither (a weak ETag never
// qualifies).
std::string ResumeValidator(const RangeAnswer& answer);

// "N-": the value of CURLOPT_RANGE that asks for everything from byte N.
std::string RangeFrom(std::int64_t firstByte);

}  // namespace zarvek::installer
