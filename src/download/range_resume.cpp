/*
 * Decides from an answer's status and headers whether its body continues a kept prefix, and builds
 * the values for a later range request. ReadRangeAnswer collects the headers through libcurl, with
 * ParseContentRange splitting the range into numbers, and JudgeAnswer compares the result with the
 * ResumePoint that was asked for.
 */
#include "download/range_resume.h"

#include <curl/header.h>

#include <charconv>
#include <string_view>

namespace zarvek::installer {
namespace {

// The value of the final answer's header `name`, or empty text.
std::string HeaderOf(CURL* handle, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr) {
    return "";
  }
  // Copied into a string because libcurl may overwrite the header struct on the next
  // curl_easy_header call.
  return header->value;
}

bool ReadNumber(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Parsing must consume the whole text: "12x" stops at the x and fails, as do a negative number
  // and one too large for 64 bits.
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A weak tag such as W/"abc" fails on its first character; the size test rejects a lone quote,
// which would be both front and back.
bool IsStrongETag(const std::string& etag) {
  return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"';
}

}  // namespace

void ParseContentRange(const std::string& value, RangeAnswer& answer) {
  answer.rangeFirst = answer.rangeLast = answer.rangeTotal = -1;
  std::string_view text(value);
  if (text.size() < 6 || !EqualsIgnoreCase(text.substr(0, 6), "bytes ")) return;
  text.remove_prefix(6);
  const auto dash = text.find('-');
  const auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return;
  std::int64_t first = 0, last = 0, total = 0;
  // The last position is inclusive: "500-999/1000" passes, while "500-1000/1000" fails. Locals
  // take the numbers first, so a value that fails halfway leaves all three fields at -1.
  if (!ReadNumber(text.substr(0, dash), first) || !ReadNumber(text.substr(dash + 1, slash - dash - 1), last) ||
      !ReadNumber(text.substr(slash + 1), total) || first > last || last >= total) {
    return;
  }
  answer.rangeFirst = first;
  answer.rangeLast = last;
  answer.rangeTotal = total;
}

RangeAnswer ReadRangeAnswer(CURL* handle) {
  RangeAnswer answer;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_off_t length = -1;
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) {
    answer.contentLength = static_cast<std::int64_t>(length);
  }
  answer.etag = HeaderOf(handle, "ETag");
  answer.lastModified = HeaderOf(handle, "Last-Modified");
  answer.acceptsByteRanges = EqualsIgnoreCase(HeaderOf(handle, "Accept-Ranges"), "bytes");
  ParseContentRange(HeaderOf(handle, "Content-Range"), answer);
  return answer;
}

AnswerUse JudgeAnswer(const RangeAnswer& answer, const ResumePoint* asked) {
  // Must come before the general status test, which would class a 416 as not the package.
  if (asked != nullptr && answer.status == 416) return AnswerUse::kStartOver;
  if (answer.status < 200 || answer.status >= 300) return AnswerUse::kNotPackage;
  // A 200 answer to a range request carries the full content, so the kept bytes are replaced, not
  // continued.
  if (asked == nullptr || answer.status != 206) return AnswerUse::kWhole;
  // With 500 of 1000 bytes kept, only 500-999/1000 continues them; 500-899/1000 would leave the
  // file short and means starting over.
  const bool continues = answer.rangeFirst == asked->keptBytes &&
                         answer.rangeTotal == asked->totalBytes &&
                         answer.rangeLast == asked->totalBytes - 1;
  // A server that names its package in the 206 too must name the same one.
  const bool samePackage =
      !IsStrongETag(asked->validator) || answer.etag.empty() || answer.etag == asked->validator;
  return continues && samePackage ? AnswerUse::kAppend : AnswerUse::kStartOver;
}

std::string ResumeValidator(const RangeAnswer& answer) {
  if (IsStrongETag(answer.etag)) return answer.etag;
  return answer.lastModified;
}

std::string RangeFrom(std::int64_t firstByte) { return std::to_string(firstByte) + "-"; }

}  // namespace zarvek::installer
