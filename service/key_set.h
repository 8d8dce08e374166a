// The keys the service checks requests with: per environment an app key
// (signatures) and an AES key (event logs), plus the event-log IV.
// Never printed, logged or stored in a record.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace zarvek::service {

struct EnvironmentKeys {
  std::string environment;  // "prod", "test", or a name from the config
  std::string appKey;
  std::string aesKey;
};

struct KeySet {
  std::vector<EnvironmentKeys> environments;
  std::string eventLogIv;
};

// Reads "keys" and "eventLogIv" of a deployment file (deploy/*.json).
bool LoadDeploymentKeys(const std::string& path, KeySet* keys, std::string* error);

// Applies a service config's optional "keys" (object: environment name ->
// {"appKey","aesKey"}, replacing every environment) and "eventLogIv".
bool ApplyConfigKeys(const nlohmann::json& config, KeySet* keys, std::string* error);

}  // namespace zarvek::service
