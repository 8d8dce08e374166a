#include "report/http_post.h"

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "api/curl_transfer.h"
#include "api/tovra_api_auth.h"

namespace zarvek::installer {
namespace {

std::atomic<int> gRunningBackgroundPosts{0};

// Collects the response so that libcurl prints nothing; the text is dropped
// with the call.
size_t WriteResponseBody(char* data, size_t size, size_t count, void* userData) {
  static_cast<std::string*>(userData)->append(data, size * count);
  return size * count;
}

struct BackgroundPost {
  std::string url;
  InstallerConfig config;
  std::string body;
  const char* contentTypeLine;
  long connectTimeoutSeconds;
  long timeoutSeconds;
};

void RunBackgroundPost(std::unique_ptr<BackgroundPost> post) {
  HttpPost(post->url, post->config, post->body, post->contentTypeLine,
           post->connectTimeoutSeconds, post->timeoutSeconds);
  post.reset();
  gRunningBackgroundPosts.fetch_sub(1);
}

}  // namespace

void HttpPost(const std::string& url, const InstallerConfig& config, const std::string& body,
              const char* contentTypeLine, long connectTimeoutSeconds, long timeoutSeconds) {
  // The shared handle already carries the user agent, TLS peer and host
  // verification, the CA file and NOSIGNAL.
  CurlEasy handle = NewTransferHandle();
  if (!handle) return;

  CurlSlist headers;
  if (!AppendHeader(headers, contentTypeLine)) return;
  if (!AppendHeader(headers, "Accept: application/json")) return;
  for (const std::string& line : TovraApiAuth::BuildSignedHeaders(config)) {
    if (!AppendHeader(headers, line.c_str())) return;
  }

  std::string response;
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeoutSeconds);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteResponseBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  curl_easy_perform(h);
}

void PostAsync(std::string url, InstallerConfig config, std::string body,
               const char* contentTypeLine, long connectTimeoutSeconds, long timeoutSeconds) {
  auto post = std::make_unique<BackgroundPost>(
      BackgroundPost{std::move(url), std::move(config), std::move(body), contentTypeLine,
                     connectTimeoutSeconds, timeoutSeconds});
  gRunningBackgroundPosts.fetch_add(1);
  try {
    std::thread(RunBackgroundPost, std::move(post)).detach();
  } catch (const std::system_error&) {
    gRunningBackgroundPosts.fetch_sub(1);
  }
}

int RunningBackgroundPosts() { return gRunningBackgroundPosts.load(); }

}  // namespace zarvek::installer
