#include "api/version_api_client.h"

#include "api/curl_transfer.h"
#include "api/mac_system_info.h"
#include "api/version_api_errors.h"
#include "api/version_response.h"

namespace zarvek::installer {
namespace {

// The answer body as it arrives, refused beyond kMaxVersionResponseBytes.
struct ResponseBody {
  std::string text;
  bool tooLarge = false;
};

size_t WriteToMemory(char* data, size_t size, size_t count, void* userdata) {
  auto* body = static_cast<ResponseBody*>(userdata);
  const size_t bytes = size * count;
  // Subtracting avoids overflow: text never grows past the cap, so the room left cannot wrap below
  // zero. With room for 10 bytes, a chunk of 10 is taken and one of 11 is refused whole.
  if (bytes > kMaxVersionResponseBytes - body->text.size()) {
    body->tooLarge = true;
    return 0;  // Makes libcurl abort the transfer.
  }
  body->text.append(data, bytes);
  return bytes;
}

// Aborts the transfer once the caller's cancel flag is set.
int AbortWhenCancelled(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancelled = static_cast<const std::atomic<bool>*>(flag);
  return cancelled != nullptr && cancelled->load() ? 1 : 0;
}

}  // namespace

bool VersionApiClient::FetchDownloadInfo(const InstallerConfig& config, DownloadInfo& info,
                                         std::string& error,
                                         const std::atomic<bool>* cancelled) {
  const std::string url = config.BuildVersionLatestUrl();
  if (url.empty()) {
    error = kInvalidVersionApiUrl;
    return false;
  }
  CurlEasy curl = NewTransferHandle(url, error);
  if (!curl) return false;
  CurlSlist headers;
  if (!AppendApiHeaders(headers, config)) {
    error = kVersionApiOutOfMemory;
    return false;
  }
  ResponseBody body;
  CURL* h = curl.get();
  CurlOptions options(h);
  CURL_SET(options, CURLOPT_HTTPHEADER, headers.get());
  CURL_SET(options, CURLOPT_WRITEFUNCTION, WriteToMemory);
  CURL_SET(options, CURLOPT_WRITEDATA, &body);
  CURL_SET(options, CURLOPT_FOLLOWLOCATION, 1L);
  CURL_SET(options, CURLOPT_CONNECTTIMEOUT, 30L);
  CURL_SET(options, CURLOPT_TIMEOUT, 60L);
  if (cancelled != nullptr) {
    CURL_SET(options, CURLOPT_XFERINFOFUNCTION, AbortWhenCancelled);
    CURL_SET(options, CURLOPT_XFERINFODATA, cancelled);
    CURL_SET(options, CURLOPT_NOPROGRESS, 0L);
  }
  if (!options.ok()) {
    error = options.error();
    return false;
  }

  const CURLcode result = curl_easy_perform(h);
  long responseCode = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &responseCode);
  curl.reset();
  headers.reset();

  if (body.tooLarge) {
    error = kVersionApiResponseTooLarge;
    return false;
  }
  if (result != CURLE_OK) {
    error = curl_easy_strerror(result);
    return false;
  }
  if (responseCode >= 400) {
    error = "HTTP " + std::to_string(responseCode);
    return false;
  }
  if (body.text.empty()) return false;
  return ReadVersionResponse(body.text, config, MacSystemInfo::IsArm64(), info, error);
}

}  // namespace zarvek::installer
