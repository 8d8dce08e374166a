// What a package answer sends of its file: the validators that name the
// file's current bytes (ETag, Last-Modified), and which byte ranges a
// request gets (Range, If-Range), as service/README.md describes under
// "Package hosting". Pure functions; the handler applies the plan.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>

namespace zarvek::service {

// How the package host presents itself for one request, from the query
// parameters `validator` and `ranges` (they describe the server, not a
// fault, and combine with any fault).
struct ServingOptions {
  bool strongETag = true;     // ETag "…" (validator=etag, the default)
  bool weakETag = false;      // ETag W/"…" (validator=weak)
  bool lastModified = true;   // Last-Modified (every mode but none and weak)
  bool ranges = true;         // Accept-Ranges: bytes and Range honoured (ranges=bytes)
};

// Reads `validator` (etag, last-modified, weak, none) and `ranges` (bytes,
// none); false with a reason for any other value.
bool ReadServingOptions(const httplib::Request& req, ServingOptions* options, std::string* error);

// The validators of a file as it is now; strong: they change whenever its
// bytes may have (size, modification time in nanoseconds, inode).
struct FileValidators {
  std::string etag;          // "\"<size>-<mtime ns>-<inode>\"" in hexadecimal
  std::string lastModified;  // IMF-fixdate of the modification time
};
// False when the file cannot be examined.
bool ValidatorsOf(const std::string& path, FileValidators* validators);

// The answer a GET of a file of `size` bytes gets.
struct RangePlan {
  enum class Kind { kWhole, kRanges, kUnsatisfiable } kind = Kind::kWhole;
  httplib::Ranges ranges;  // kRanges: inclusive [first, last] pairs inside the file
  std::string why;         // what decided it, for the record
};

// Range honoured only with options.ranges, and only when If-Range (if sent)
// names the file's strong ETag or its Last-Modified date exactly; ranges
// past the end are dropped, an end past it is cut to the last byte. A fault
// may bend it: "wrong-range" answers any asked range from byte `after`,
// "refuse-range" answers it 416.
RangePlan PlanRanges(const httplib::Request& req, std::uint64_t size, const ServingOptions& options,
                     const FileValidators& validators, const std::string& faultMode,
                     std::int64_t faultAfter);

// "bytes first-last/size" of a single range.
std::string ContentRange(const httplib::Range& range, std::uint64_t size);

}  // namespace zarvek::service
