// Checks the nine signed "x-zq-" request headers against the configured app
// keys. Pure function of its inputs; safe from any thread.
#pragma once

#include "key_set.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zarvek::service {

// The eight signed values, in the order they enter the signature source.
extern const char* const kSignedHeaderNames[8];

struct SignatureVerdict {
  // "valid", "missing" (no signature or timestamp header), "malformed"
  // (timestamp not a decimal integer), "mismatch" (no key matches) or
  // "stale" (valid signature, timestamp outside the skew window).
  std::string verdict;
  std::string environment;  // the environment whose app key matched
  std::string reason;       // empty when valid
  std::vector<std::string> absentHeaders;  // signed headers not sent (taken as empty)
  std::int64_t skewSeconds = 0;            // request timestamp minus service clock

  bool ok() const { return verdict == "valid"; }
  nlohmann::json ToJson() const;
};

// `headers` maps lower-case header names to values. A signed header that is
// absent counts as an empty value (a client does not send a header whose value
// is empty, while its signature covers the empty value).
SignatureVerdict CheckSignature(const std::map<std::string, std::string>& headers,
                                const KeySet& keys, std::int64_t now, std::int64_t skewWindow);

// The signature a client computes for these values with `appKey`: MD5 of
// appKey&application&channel&clientType&country&device&locale&timestamp&version.
std::string ComputeSignature(const std::string& appKey, const std::vector<std::string>& values);

}  // namespace zarvek::service
