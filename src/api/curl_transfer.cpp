#include "api/curl_transfer.h"

#include <mutex>

#include "platform/runtime_settings.h"

namespace zarvek::installer {
namespace {

std::once_flag gCurlInitOnce;

}  // namespace

void EnsureCurlInitialized() {
  std::call_once(gCurlInitOnce, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

CurlEasy NewTransferHandle() {
  EnsureCurlInitialized();
  CurlEasy handle(curl_easy_init());
  if (!handle) return handle;
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_USERAGENT, "ZarvekInstaller/1.0");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A redirect may lead only to HTTP(S): never to FTP, files or other schemes
  // that libcurl would otherwise follow.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  const std::string caFile = platform::GetRuntimeSettings().caFile;
  // libcurl copies option strings, so the local may go.
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  return handle;
}

bool AppendHeader(CurlSlist& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

}  // namespace zarvek::installer
