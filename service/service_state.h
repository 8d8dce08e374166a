// The service's changeable scenario: keys, releases, package faults, skew
// window and size limits. Set from the config file at start and from control
// requests; read by every request handler. All members are thread-safe.
#pragma once

#include "key_set.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zarvek::service {

// A package fault, from a control request (keyed by path) or from the query
// parameters of one download request. Field names are the same in both.
struct PackageFault {
  std::string mode;            // see service/README.md, "Package faults"
  int code = 0;                // "status", "redirect" with a location: the HTTP status
  std::int64_t after = -1;     // "short", "reset", "stall": bytes sent first (file offset);
                               // "drop": bytes of this answer's body sent first;
                               // "wrong-range": the first byte a 206 claims and sends
  std::int64_t rate = 65536;   // "slow": bytes per second
  int hops = 3;                // "redirect": redirects before the file
  std::string location{};      // "redirect": Location verbatim, answered with `code`;
                               // empty = the same path with hops - 1
  int seconds = 30;            // "stall": how long to hold the connection
  int count = -1;              // control faults: requests left (-1 = every request)
};

// Parses a fault object; `mode` "none" is valid and means no fault.
bool ParsePackageFault(const nlohmann::json& j, PackageFault* fault, std::string* error);

struct Limits {
  std::size_t logBytes = 64 * 1024;
  std::size_t installBytes = 64 * 1024;
  std::size_t uploadBytes = 32 * 1024 * 1024;
};

class ServiceState {
 public:
  explicit ServiceState(KeySet deploymentKeys);

  // Replaces the whole scenario with `config` (service/README.md, "Config").
  // Keys absent from it revert to the deployment file's. On failure nothing changes.
  bool ApplyConfig(const nlohmann::json& config, std::string* error);

  // Adds a release in front of the others, so it wins over older ones.
  bool AddRelease(const nlohmann::json& release, std::string* error);
  // The first release whose selectors match; a selector left out matches anything.
  std::optional<nlohmann::json> FindRelease(const std::string& application,
                                            const std::string& channel,
                                            const std::string& clientType) const;

  // Sets (or with mode "none" clears) the fault of a /dl/ path.
  bool SetFault(const std::string& path, const PackageFault& fault, std::string* error);
  void ClearFaults();
  // The fault for the next request of `path`, consuming one of its count.
  std::optional<PackageFault> TakeFault(const std::string& path);

  void SetSkewWindow(std::int64_t seconds);
  std::int64_t SkewWindow() const;
  KeySet Keys() const;
  Limits GetLimits() const;
  // How long the report endpoints (event log, install record, upload) wait
  // before they look at a request: a slow or far API host.
  std::chrono::milliseconds ReportDelay() const;
  nlohmann::json Describe() const;  // the scenario, without keys

 private:
  static bool ValidateRelease(const nlohmann::json& release, std::string* error);

  mutable std::mutex mutex_;
  const KeySet deploymentKeys_;
  KeySet keys_;
  std::vector<nlohmann::json> releases_;
  std::vector<std::pair<std::string, PackageFault>> faults_;
  std::int64_t skewWindow_ = 300;
  Limits limits_;
  std::int64_t reportDelayMs_ = 0;
};

}  // namespace zarvek::service
