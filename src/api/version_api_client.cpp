#include "api/version_api_client.h"

#include "api/curl_transfer.h"
#include "api/mac_system_info.h"
#include "api/tovra_api_auth.h"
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
  if (bytes > kMaxVersionResponseBytes - body->text.size()) {
    body->tooLarge = true;
    return 0;  // Makes libcurl abort the transfer.
  }
  body->text.append(data, bytes);
  return bytes;
}

bool BuildHeaderList(const InstallerConfig& config, CurlSlist& headers) {
  if (!AppendHeader(headers, "Accept: application/json")) return false;
  for (const std::string& line : TovraApiAuth::BuildSignedHeaders(config))
    if (!AppendHeader(headers, line.c_str())) return false;
  return true;
}

}  // namespace

bool VersionApiClient::FetchDownloadInfo(const InstallerConfig& config, DownloadInfo& info,
                                         std::string& error) {
  const std::string url = config.BuildVersionLatestUrl();
  if (url.empty()) {
    error = kInvalidVersionApiUrl;
    return false;
  }
  EnsureCurlInitialized();
  CurlEasy curl = NewTransferHandle();
  if (!curl) {
    error = kCurlEasyInitFailed;
    return false;
  }
  CurlSlist headers;
  if (!BuildHeaderList(config, headers)) {
    error = kVersionApiOutOfMemory;
    return false;
  }
  ResponseBody body;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteToMemory);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  // User agent and TLS verification come with the handle.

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
