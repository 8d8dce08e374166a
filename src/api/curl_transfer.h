#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "core/installer_config.h"

namespace zarvek::installer {

// libcurl's global initialisation (CURL_GLOBAL_ALL), exactly once per
// process; safe against concurrent first calls. Every transfer of the system
// (version query, download, report posts, upload) calls it first.
void EnsureCurlInitialized();

struct CurlEasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlSlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlMimeCleanup {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// Owning wrappers: released on every path.
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistCleanup>;
using CurlMime = std::unique_ptr<curl_mime, CurlMimeCleanup>;

// Sets options on one handle and keeps the first refusal: once an option
// failed, later ones are not set, and the transfer must not be performed.
// Use it through CURL_SET so that the text names the option.
class CurlOptions {
 public:
  explicit CurlOptions(CURL* handle) : handle_(handle) {}

  template <typename Value>
  void Set(CURLoption option, const char* name, Value value) {
    if (!error_.empty()) return;
    const CURLcode code = curl_easy_setopt(handle_, option, value);
    if (code != CURLE_OK) Refused(name, code);
  }
  bool ok() const { return error_.empty(); }
  // "Failed to set libcurl option CURLOPT_…: " and libcurl's text; empty
  // while every option was taken.
  const std::string& error() const { return error_; }

 private:
  void Refused(const char* name, CURLcode code);

  CURL* handle_;
  std::string error_;
};

#define CURL_SET(options, option, value) (options).Set(option, #option, value)

// A new easy handle for url with the options every transfer shares: the URL,
// user agent "ZarvekInstaller/1.0", TLS peer and host verification on, the
// CA file of the runtime settings when one is set, no signals (safe on
// worker threads), and the protocols it may use: a transfer that starts over
// HTTPS uses and follows only HTTPS, one that starts over plain HTTP may be
// redirected to HTTPS (or HTTP), never to another scheme. Proxy environment
// variables keep working as libcurl reads them. Calls EnsureCurlInitialized.
// Null with an English text in error when libcurl cannot make the handle
// ("curl_easy_init failed.") or refuses one of these options.
CurlEasy NewTransferHandle(const std::string& url, std::string& error);

// Frees what the TLS library keeps for the calling thread (its per-thread
// random generators and error queue). It would go in the thread's exit
// path anyway; a detached thread calls this before it reports itself done,
// so that a process which ends as soon as its threads are done never exits
// while that state is half freed. The thread may make transfers afterwards
// (the state comes back). Any thread.
void ReleaseThreadTransferState();

// Appends one header line; the list stays valid when appending fails.
// Returns false when libcurl cannot allocate.
bool AppendHeader(CurlSlist& list, const char* line);

// Appends what every request to the maker's API carries: "Accept:
// application/json", then the signed header set of config (computed now).
// False when libcurl cannot allocate; the lines appended so far stay.
bool AppendApiHeaders(CurlSlist& list, const InstallerConfig& config);

}  // namespace zarvek::installer
