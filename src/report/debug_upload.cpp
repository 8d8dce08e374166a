#include <cstdio>
#include <memory>

#include "api/curl_transfer.h"
#include "platform/unique_fd.h"
#include "report/network_reporter.h"

namespace zarvek::installer {
namespace {

using File = platform::UniqueFile;

// The server's answer is not wanted; libcurl's default writer would print it
// on standard output.
size_t DiscardResponseBody(char* /*data*/, size_t size, size_t count, void* /*userData*/) {
  return size * count;
}

// One part "file" whose content libcurl reads from path at send time, with
// the path's last component as file name. Null when libcurl cannot build it.
CurlMime BuildFileForm(CURL* handle, const std::string& path) {
  CurlMime form(curl_mime_init(handle));
  if (!form) return form;
  curl_mimepart* part = curl_mime_addpart(form.get());
  if (part == nullptr || curl_mime_name(part, "file") != CURLE_OK ||
      curl_mime_filedata(part, path.c_str()) != CURLE_OK) {
    form.reset();
  }
  return form;
}

}  // namespace

void NetworkReporter::UploadDebugReport(const std::string& path) {
  if (path.empty()) return;
  // Only a check that the file can be read; it stays open until the upload ends.
  const File check(std::fopen(path.c_str(), "rb"));
  if (!check) return;

  const std::string url = config_.apiHost + "/api/v1/upload/report";
  std::string error;  // fire and forget: an upload that cannot start is lost
  CurlEasy handle = NewTransferHandle(url, error);
  if (!handle) return;

  CurlSlist headers;
  if (!AppendApiHeaders(headers, config_)) return;
  CURL* h = handle.get();
  const CurlMime form = BuildFileForm(h, path);
  if (!form) return;

  CurlOptions options(h);
  CURL_SET(options, CURLOPT_HTTPHEADER, headers.get());
  CURL_SET(options, CURLOPT_MIMEPOST, form.get());
  CURL_SET(options, CURLOPT_CONNECTTIMEOUT, limits_.connectSeconds);
  CURL_SET(options, CURLOPT_TIMEOUT, limits_.uploadSeconds);
  CURL_SET(options, CURLOPT_WRITEFUNCTION, DiscardResponseBody);
  if (options.ok()) curl_easy_perform(h);
}

}  // namespace zarvek::installer
