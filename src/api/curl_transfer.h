#pragma once

#include <curl/curl.h>

#include <memory>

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

// A new easy handle with the options every transfer shares: user agent
// "ZarvekInstaller/1.0", TLS peer and host verification on, the CA file of
// the runtime settings when one is set, redirects only to HTTP(S), no
// signals (safe on worker threads). Proxy environment variables keep working as libcurl reads them.
// Calls EnsureCurlInitialized. Null only if libcurl cannot make a handle.
CurlEasy NewTransferHandle();

// Appends one header line; the list stays valid when appending fails.
// Returns false when libcurl cannot allocate.
bool AppendHeader(CurlSlist& list, const char* line);

}  // namespace zarvek::installer
