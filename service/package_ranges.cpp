/*
 * Turns a request's query parameters, its Range and If-Range headers and a file's stat data into a
 * decision about which bytes to send. The steps build on each other: ReadServingOptions settles
 * what the host claims to support, ValidatorsOf derives the ETag and date, and PlanRanges weighs
 * both against the request. No state is kept between calls, so results depend on the arguments
 * and, for ValidatorsOf, on the file at that moment. ContentRange then formats a range that has
 * already been resolved against the size.
 */
#include "package_ranges.h"

#include <sys/stat.h>

#include <ctime>

namespace zarvek::service {
namespace {

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string HttpDate(std::time_t seconds) {
  std::tm utc{};
  // gmtime_r fills the caller's own struct, so threads handling requests at once do not share a
  // buffer. Second 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  gmtime_r(&seconds, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// Whether If-Range (absent: yes) lets the range apply to the file as it is.
bool IfRangeHolds(const httplib::Request& req, const ServingOptions& options,
                  const FileValidators& validators) {
  if (!req.has_header("If-Range")) return true;
  const std::string value = req.get_header_value("If-Range");
  // A weak tag never matches: ranges need byte-for-byte sameness.
  if (options.strongETag && value == validators.etag) return true;
  // The date is compared as text, not as a time, so a later date or another spelling of the same
  // one fails. With both options off, any If-Range fails and the whole file is sent.
  return options.lastModified && value == validators.lastModified;
}

}  // namespace

bool ReadServingOptions(const httplib::Request& req, ServingOptions* options, std::string* error) {
  ServingOptions o;
  if (req.has_param("validator")) {
    const std::string v = req.get_param_value("validator");
    // The empty branch keeps the defaults, so "etag" still sends Last-Modified as well.
    if (v == "etag") {
    } else if (v == "last-modified") {
      o.strongETag = false;
    } else if (v == "weak") {
      o.strongETag = false;
      o.weakETag = true;
      o.lastModified = false;
    } else if (v == "none") {
      o.strongETag = false;
      o.lastModified = false;
    } else {
      *error = "\"validator\" must be etag, last-modified, weak or none";
      return false;
    }
  }
  if (req.has_param("ranges")) {
    const std::string r = req.get_param_value("ranges");
    if (r != "bytes" && r != "none") {
      *error = "\"ranges\" must be bytes or none";
      return false;
    }
    o.ranges = r == "bytes";
  }
  *options = o;
  return true;
}

bool ValidatorsOf(const std::string& path, FileValidators* validators) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  // Nanoseconds let two writes within one second give different tags. Size 4096, time 2 s + 5 ns
  // and inode 42 give "1000-77359405-2a", quotes included.
  const std::uint64_t mtimeNs = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000000000u +
                                static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
  validators->etag = "\"" + Hex(static_cast<std::uint64_t>(info.st_size)) + "-" + Hex(mtimeNs) + "-" +
                     Hex(static_cast<std::uint64_t>(info.st_ino)) + "\"";
  validators->lastModified = HttpDate(info.st_mtim.tv_sec);
  return true;
}

RangePlan PlanRanges(const httplib::Request& req, std::uint64_t size, const ServingOptions& options,
                     const FileValidators& validators, const std::string& faultMode,
                     std::int64_t faultAfter) {
  RangePlan plan;
  if (req.ranges.empty()) return plan;
  if (!options.ranges) {
    plan.why = "ranges not served";
    return plan;
  }
  if (!IfRangeHolds(req, options, validators)) {
    plan.why = "If-Range does not name the file";
    return plan;
  }
  // Stays signed so that an empty file gives -1 instead of wrapping; the size check below returns
  // before that value is used.
  const auto last = static_cast<ssize_t>(size) - 1;
  if (faultMode == "refuse-range" || size == 0) {
    plan.kind = RangePlan::Kind::kUnsatisfiable;
    plan.why = faultMode == "refuse-range" ? "refuse-range fault" : "empty file";
    return plan;
  }
  // The asked positions are ignored. With 1000 bytes, faultAfter 200 plans 200-999, a negative one
  // plans 0-999, and 1000 is unsatisfiable.
  if (faultMode == "wrong-range") {
    const auto first = static_cast<ssize_t>(faultAfter > 0 ? faultAfter : 0);
    plan.kind = first <= last ? RangePlan::Kind::kRanges : RangePlan::Kind::kUnsatisfiable;
    if (first <= last) plan.ranges = {{first, last}};
    plan.why = "wrong-range fault";
    return plan;
  }
  for (const auto& [first, end] : req.ranges) {
    httplib::Range r;
    // httplib marks a missing bound with -1, so "-300" arrives as (-1, 300). Of 1000 bytes that
    // gives 700-999, and (-1, 5000) is held at 0-999.
    if (first < 0) {  // a suffix: the last `end` bytes
      if (end <= 0) continue;
      r = {std::max<ssize_t>(0, static_cast<ssize_t>(size) - end), last};
    } else {
      r = {first, end < 0 || end > last ? last : end};
    }
    // With 1000 bytes, (900, 5000) becomes 900-999 and (500, -1) becomes 500-999, while (1000, -1)
    // is dropped. The request's order is kept and overlapping ranges are not merged.
    if (r.first <= last && r.first <= r.second) plan.ranges.push_back(r);
  }
  plan.kind = plan.ranges.empty() ? RangePlan::Kind::kUnsatisfiable : RangePlan::Kind::kRanges;
  return plan;
}

std::string ContentRange(const httplib::Range& range, std::uint64_t size) {
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.second) + "/" +
         std::to_string(size);
}

}  // namespace zarvek::service
