#include "api/version_response.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "api/version_api_errors.h"

namespace zarvek::installer {
namespace {

using Json = nlohmann::json;

// No real answer nests deeper (the answer itself and "data" are two levels).
// The JSON library spends about 80 bytes a level while it builds, so the 4 MiB
// a server may send, all brackets, would cost hundreds of MiB.
constexpr int kMaxNesting = 64;

// Whether no array or object in body is nested more than kMaxNesting deep,
// counting brackets outside strings as the JSON grammar reads them. Text that
// is not JSON is measured up to where the parser would give up, which is all
// the parser ever builds.
bool NestingWithinLimit(const std::string& body) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// A value counts as present only as a non-empty JSON string other than
// "<null>"; absent keys, null, numbers, objects and "" are all missing.
const std::string* NonEmptyString(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty() || text == "<null>") return nullptr;
  return &text;
}

// The leading decimal integer of text, as the platform's string-to-int reads
// it: leading white space skipped, an optional sign, then digits; 0 when
// there are none; saturated at the int range.
std::int64_t LeadingInteger(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr std::int64_t kLimit = std::numeric_limits<int>::max();
  std::int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > kLimit) value = kLimit + 1;  // Keeps growing numbers in range.
  }
  if (negative) return value > kLimit ? -kLimit - 1 : -value;
  return value > kLimit ? kLimit : value;
}

// Whether a present "status" reads as 200. Numbers are truncated toward
// zero, strings give their leading integer. A status of any other kind
// (null, true, false, an array, an object) is a status that is not 200: the
// service said something, and it was not success, so the query fails with
// the service's "message" or the non-200 text rather than going on.
bool StatusIs200(const Json& status) {
  switch (status.type()) {
    case Json::value_t::number_integer:
      return status.get<std::int64_t>() == 200;
    case Json::value_t::number_unsigned:
      return status.get<std::uint64_t>() == 200;
    case Json::value_t::number_float: {
      const double value = status.get<double>();
      return value >= 200.0 && value < 201.0;
    }
    case Json::value_t::string:
      return LeadingInteger(status.get_ref<const std::string&>()) == 200;
    default:
      return false;
  }
}

// A SHA-256 the answer may carry beside the MD5: 64 hexadecimal digits in
// any case; anything else is no usable digest and is left out.
std::string UsableSha256(const Json& data) {
  const std::string* text = NonEmptyString(data, "sha256");
  if (text == nullptr || text->size() != 64) return {};
  for (const char c : *text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return {};
  }
  return *text;
}

const std::string* ChooseLink(const Json& data, bool arm64) {
  if (arm64) {
    if (const std::string* link = NonEmptyString(data, "arm64_full_download_link")) return link;
  }
  if (const std::string* link = NonEmptyString(data, "full_download_link")) return link;
  return NonEmptyString(data, "download_link");
}

}  // namespace

bool ReadVersionResponse(const std::string& body, const InstallerConfig& config, bool arm64,
                         DownloadInfo& info, std::string& error) {
  if (!NestingWithinLimit(body)) {
    error = kInvalidVersionApiResponse;
    return false;
  }
  // No exceptions, no comments, strict UTF-8: a parse failure is discarded.
  const Json root = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) {
    error = kInvalidVersionApiResponse;
    return false;
  }
  if (auto status = root.find("status"); status != root.end() && !StatusIs200(*status)) {
    const std::string* message = NonEmptyString(root, "message");
    error = message != nullptr ? *message : kVersionApiNon200Status;
    return false;
  }
  auto data = root.find("data");
  if (data == root.end() || !data->is_object()) {
    error = kVersionApiMissingData;
    return false;
  }
  const std::string* link = ChooseLink(*data, arm64);
  if (link == nullptr) {
    error = kVersionApiMissingLink;
    return false;
  }
  info.urls = {*link};
  if (const std::string* number = NonEmptyString(*data, "number")) {
    info.version = *number;
  } else if (!config.installVersion.empty()) {
    info.version = config.installVersion;
  }
  if (const std::string* hash = NonEmptyString(*data, "hash")) {
    info.md5 = *hash;
  } else {
    info.md5 = config.packageMd5;
  }
  info.sha256 = UsableSha256(*data);
  return true;
}

}  // namespace zarvek::installer
