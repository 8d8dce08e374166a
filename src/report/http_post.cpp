#include "report/http_post.h"

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "api/curl_transfer.h"
#include "report/report_queue.h"

namespace zarvek::installer {
namespace {

std::atomic<int> gRunningBackgroundPosts{0};

// Collects the response so that libcurl prints nothing; the text is dropped
// with the call.
size_t WriteResponseBody(char* data, size_t size, size_t count, void* userData) {
  static_cast<std::string*>(userData)->append(data, size * count);
  // libcurl takes a return value other than the size it passed in as a write error and aborts the
  // transfer.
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
  ReleaseThreadTransferState();
  gRunningBackgroundPosts.fetch_sub(1);
}

}  // namespace

void HttpPost(const std::string& url, const InstallerConfig& config, const std::string& body,
              const char* contentTypeLine, long connectTimeoutSeconds, long timeoutSeconds) {
  std::string error;  // fire and forget: a record that cannot be sent is lost
  CurlEasy handle = NewTransferHandle(url, error);
  if (!handle) return;

  CurlSlist headers;
  if (!AppendHeader(headers, contentTypeLine)) return;
  if (!AppendApiHeaders(headers, config)) return;

  std::string response;
  CurlOptions options(handle.get());
  CURL_SET(options, CURLOPT_HTTPHEADER, headers.get());
  CURL_SET(options, CURLOPT_POST, 1L);
  // libcurl keeps only this pointer, so body must stay unchanged until curl_easy_perform returns.
  // The explicit size below lets a body with NUL bytes go out whole.
  CURL_SET(options, CURLOPT_POSTFIELDS, body.data());
  CURL_SET(options, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  CURL_SET(options, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
  CURL_SET(options, CURLOPT_TIMEOUT, timeoutSeconds);
  CURL_SET(options, CURLOPT_WRITEFUNCTION, WriteResponseBody);
  CURL_SET(options, CURLOPT_WRITEDATA, &response);
  if (options.ok()) curl_easy_perform(handle.get());
}

void PostAsync(std::string url, InstallerConfig config, std::string body,
               const char* contentTypeLine, long connectTimeoutSeconds, long timeoutSeconds) {
  auto post = std::make_unique<BackgroundPost>(
      BackgroundPost{std::move(url), std::move(config), std::move(body), contentTypeLine,
                     connectTimeoutSeconds, timeoutSeconds});
  // Counted before the thread exists; otherwise a quick thread could subtract first and a reader
  // would see 0 or -1 with a post under way.
  gRunningBackgroundPosts.fetch_add(1);
  try {
    std::thread(RunBackgroundPost, std::move(post)).detach();
  } catch (const std::system_error&) {
    // RunBackgroundPost never ran, so its decrement has to be made here.
    gRunningBackgroundPosts.fetch_sub(1);
  }
}

int RunningBackgroundPosts() { return gRunningBackgroundPosts.load() + PendingQueuedReports(); }

}  // namespace zarvek::installer
