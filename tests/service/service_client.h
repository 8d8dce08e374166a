// A small libcurl client for the service's own tests: signed header sets,
// requests with TLS verification against the run's test CA, and the outcome
// as libcurl saw it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zarvek::service::testing {

struct SignedValues {
  std::string application = "zarvek";
  std::string channel = "official";
  std::string clientType = "mac";
  std::string country = "US";
  std::string device = "3C-22-FB-01-A2-7D";
  std::string locale = "en";
  std::int64_t timestamp = 0;  // 0 = now
  std::string version = "1.0.0";
};

// The nine "x-zq-" header lines, the signature computed here with OpenSSL's
// MD5 over key&application&channel&clientType&country&device&locale&timestamp&version.
std::vector<std::string> SignedHeaders(const std::string& appKey, SignedValues values = {});

struct Outcome {
  int curlCode = -1;          // CURLcode
  long status = 0;            // HTTP status of the final answer
  std::string body;
  std::string headers;        // raw response header block(s)
  double downloadSize = 0;
  long redirects = 0;
  // Timed on the client from the body's bytes themselves, so connecting and
  // the TLS handshake are not part of them (0 without a body).
  double bodySeconds = 0;    // first body byte to last
  double silentSeconds = 0;  // last body byte to the end of the transfer
};

struct RequestOptions {
  std::string method = "GET";  // GET, HEAD or POST
  std::string url;
  std::vector<std::string> headers;
  std::string body;                  // POST body
  std::string uploadFile;            // POST: multipart part "file" with this file
  std::string uploadPartName = "file";
  std::string range;                 // "0-99"
  std::string caFile;                // TLS verification is always on
  bool follow = false;
  long timeoutMs = 20000;
};

Outcome Perform(const RequestOptions& options);

}  // namespace zarvek::service::testing
