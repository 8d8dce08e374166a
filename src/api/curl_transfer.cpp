#include "api/curl_transfer.h"

#include <openssl/crypto.h>

#include <mutex>

#include "api/tovra_api_auth.h"
#include "platform/runtime_settings.h"

namespace zarvek::installer {
namespace {

std::once_flag gCurlInitOnce;

constexpr char kCurlInitFailed[] = "curl_easy_init failed.";

bool StartsOverHttps(const std::string& url) { return url.starts_with("https://"); }

}  // namespace

void EnsureCurlInitialized() {
  std::call_once(gCurlInitOnce, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

void CurlOptions::Refused(const char* name, CURLcode code) {
  error_ = std::string("Failed to set libcurl option ") + name + ": " + curl_easy_strerror(code);
}

CurlEasy NewTransferHandle(const std::string& url, std::string& error) {
  EnsureCurlInitialized();
  CurlEasy handle(curl_easy_init());
  if (!handle) {
    error = kCurlInitFailed;
    return handle;
  }
  // A transfer that began encrypted never continues in clear text: its
  // headers, answer and any link in it would travel readable and changeable.
  const char* protocols = StartsOverHttps(url) ? "https" : "http,https";
  const std::string caFile = platform::GetRuntimeSettings().caFile;
  CurlOptions options(handle.get());
  CURL_SET(options, CURLOPT_PROTOCOLS_STR, protocols);
  CURL_SET(options, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  CURL_SET(options, CURLOPT_URL, url.c_str());
  CURL_SET(options, CURLOPT_USERAGENT, "ZarvekInstaller/1.0");
  // curl_easy_setopt is variadic and reads a long here, so the L suffix matters.
  CURL_SET(options, CURLOPT_SSL_VERIFYPEER, 1L);
  CURL_SET(options, CURLOPT_SSL_VERIFYHOST, 2L);
  CURL_SET(options, CURLOPT_NOSIGNAL, 1L);
  // libcurl copies option strings, so the local may go.
  if (!caFile.empty()) CURL_SET(options, CURLOPT_CAINFO, caFile.c_str());
  if (!options.ok()) {
    error = options.error();
    handle.reset();
  }
  return handle;
}

bool AppendHeader(CurlSlist& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (grown == nullptr) return false;
  // For a non-empty list grown is the same head pointer, so resetting without the release would
  // free the list just extended.
  list.release();
  list.reset(grown);
  return true;
}

bool AppendApiHeaders(CurlSlist& list, const InstallerConfig& config) {
  if (!AppendHeader(list, "Accept: application/json")) return false;
  // libcurl leaves out a header with nothing after its colon, so an empty signed value is covered
  // by the signature but not sent.
  for (const std::string& line : TovraApiAuth::BuildSignedHeaders(config)) {
    if (!AppendHeader(list, line.c_str())) return false;
  }
  return true;
}

void ReleaseThreadTransferState() { OPENSSL_thread_stop(); }

}  // namespace zarvek::installer
