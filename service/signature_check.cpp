/*
 * Decides whether a request was signed with one of the configured app keys and recently enough.
 * CheckSignature collects the values in the fixed name order, then tests presence, timestamp form,
 * key and clock skew, returning at the first failure. ComputeSignature rebuilds the expected
 * digest for one key after another until one matches. ToJson turns the verdict into JSON.
 */
#include "signature_check.h"

#include "crypto_codec.h"

#include <charconv>

namespace zarvek::service {

const char* const kSignedHeaderNames[8] = {
    "x-zq-application", "x-zq-channel", "x-zq-client-type", "x-zq-country",
    "x-zq-device",      "x-zq-locale",  "x-zq-timestamp",   "x-zq-version"};

// The skew is reported only for verdicts reached after it is computed; for the others the field
// still holds its initial 0.
nlohmann::json SignatureVerdict::ToJson() const {
  nlohmann::json j = {{"verdict", verdict}, {"absentHeaders", absentHeaders}};
  if (!environment.empty()) j["environment"] = environment;
  if (!reason.empty()) j["reason"] = reason;
  if (verdict == "valid" || verdict == "stale") j["skewSeconds"] = skewSeconds;
  return j;
}

// An empty value keeps its place: key k with values a, empty, b gives k&a&&b. The pop_back drops
// the last separator.
std::string ComputeSignature(const std::string& appKey, const std::vector<std::string>& values) {
  std::string source = appKey + "&";
  for (const auto& value : values) source += value + "&";
  source.pop_back();
  return Md5Hex(source);
}

SignatureVerdict CheckSignature(const std::map<std::string, std::string>& headers,
                                const KeySet& keys, std::int64_t now, std::int64_t skewWindow) {
  SignatureVerdict v;
  std::vector<std::string> values;
  for (const char* name : kSignedHeaderNames) {
    const auto it = headers.find(name);
    if (it == headers.end()) {
      v.absentHeaders.push_back(name);
      // The empty placeholder keeps later positions right, since values[6] below must be the
      // timestamp.
      values.emplace_back();
    } else {
      values.push_back(it->second);
    }
  }
  const auto sig = headers.find("x-zq-signature");
  if (sig == headers.end() || headers.find("x-zq-timestamp") == headers.end()) {
    v.verdict = "missing";
    v.reason = sig == headers.end() ? "missing x-zq-signature header"
                                    : "missing x-zq-timestamp header";
    return v;
  }
  const std::string& ts = values[6];
  std::int64_t timestamp = 0;
  const auto parsed = std::from_chars(ts.data(), ts.data() + ts.size(), timestamp);
  // from_chars takes no leading space or plus sign and stops at the first non-digit, so 12x fails
  // on ptr and an overflowing number on ec.
  if (ts.empty() || parsed.ec != std::errc() || parsed.ptr != ts.data() + ts.size()) {
    v.verdict = "malformed";
    v.reason = "x-zq-timestamp is not a decimal integer";
    return v;
  }
  for (const auto& env : keys.environments) {
    if (ComputeSignature(env.appKey, values) == sig->second) {
      v.environment = env.environment;
      break;
    }
  }
  if (v.environment.empty()) {
    v.verdict = "mismatch";
    v.reason = "signature matches no configured app key";
    return v;
  }
  v.skewSeconds = timestamp - now;
  if (v.skewSeconds > skewWindow || v.skewSeconds < -skewWindow) {
    v.verdict = "stale";
    v.reason = "timestamp is " + std::to_string(v.skewSeconds) +
               " s from the service clock, outside the window of " + std::to_string(skewWindow) +
               " s";
    return v;
  }
  v.verdict = "valid";
  return v;
}

}  // namespace zarvek::service
