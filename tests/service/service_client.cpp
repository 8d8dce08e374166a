/*
 * Builds the signed header lines for a request and carries requests out with libcurl, returning
 * the answer together with sizes and timings. The two halves meet in the caller, which puts the
 * lines from SignedHeaders into RequestOptions::headers before calling Perform. Perform makes a
 * new handle per call, so no connection or cookie carries over from one request to the next.
 * During the transfer libcurl feeds the callbacks, which write straight into the Outcome being
 * returned.
 */
#include "service_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>

namespace zarvek::service::testing {
namespace {

std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  // Two hex digits and the terminating NUL; "%02x" keeps the leading zero, so byte 0x0a becomes
  // "0a" and an MD5 digest comes to 32 lowercase characters.
  char byte[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

// Header callback: libcurl hands over one header line at a time, so the blocks of followed
// redirects pile up in the same string. Returning a count other than size * count would make
// libcurl abort the transfer.
size_t Append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

using Clock = std::chrono::steady_clock;

// The body with the times its first and last bytes arrived.
struct BodySink {
  std::string* body;
  Clock::time_point first;
  Clock::time_point last;
};

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  sink->last = Clock::now();
  // An empty body marks the first chunk, so this test has to come before the append.
  if (sink->body->empty()) sink->first = sink->last;
  sink->body->append(data, size * count);
  return size * count;
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct MimeFree {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

}  // namespace

// The values come in by copy, so filling in the current time for a zero timestamp leaves the
// caller's set untouched. The same text ts goes into both the signed source and the header;
// reading the clock twice could make them differ.
std::vector<std::string> SignedHeaders(const std::string& appKey, SignedValues v) {
  if (v.timestamp == 0) v.timestamp = static_cast<std::int64_t>(std::time(nullptr));
  const std::string ts = std::to_string(v.timestamp);
  const std::string source = appKey + "&" + v.application + "&" + v.channel + "&" + v.clientType +
                             "&" + v.country + "&" + v.device + "&" + v.locale + "&" + ts + "&" +
                             v.version;
  // libcurl does not send a header given as a name and colon with nothing after it. An empty
  // channel is therefore absent from the request, while the signed source still holds its place as
  // "&&".
  return {"x-zq-application:" + v.application, "x-zq-channel:" + v.channel,
          "x-zq-client-type:" + v.clientType,  "x-zq-country:" + v.country,
          "x-zq-device:" + v.device,           "x-zq-locale:" + v.locale,
          "x-zq-timestamp:" + ts,              "x-zq-version:" + v.version,
          "x-zq-signature:" + Md5Hex(source)};
}

Outcome Perform(const RequestOptions& options) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_ALL); });
  Outcome out;
  // The owners are destroyed in reverse order: the mime tree, the header list, then the handle
  // that refers to both.
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  curl_slist* list = nullptr;
  for (const auto& h : options.headers) list = curl_slist_append(list, h.c_str());
  std::unique_ptr<curl_slist, SlistFree> headers(list);
  std::unique_ptr<curl_mime, MimeFree> mime;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, options.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "zarvek-service-test/1.0");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options.timeoutMs);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.follow ? 1L : 0L);
  BodySink body{&out.body, {}, {}};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
  if (!options.range.empty()) curl_easy_setopt(c, CURLOPT_RANGE, options.range.c_str());
  if (options.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (options.method == "POST" && !options.uploadFile.empty()) {
    mime.reset(curl_mime_init(c));
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, options.uploadPartName.c_str());
    curl_mime_filedata(part, options.uploadFile.c_str());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  } else if (options.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the data, so options.body must stay unchanged
    // until the transfer ends. The explicit size lets the body contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, options.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
  }
  out.curlCode = curl_easy_perform(c);
  // With chunks at 1.0 s, 1.5 s and 3.0 s and the transfer ending at 3.2 s, bodySeconds is 2.0 and
  // silentSeconds 0.2. A body that arrives in one chunk has bodySeconds 0.
  if (!out.body.empty()) {
    out.bodySeconds = Seconds(body.last - body.first);
    out.silentSeconds = Seconds(Clock::now() - body.last);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_off_t size = 0;
  curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &size);
  out.downloadSize = static_cast<double>(size);
  curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &out.redirects);
  return out;
}

}  // namespace zarvek::service::testing
