/*
 * Reads the service's keys from JSON, first from the deployment file, then from an optional config
 * laid over them. Both paths share ReadEnvironments and ReadIv, which check the shape and describe
 * the first problem in `error`. Results are built in a local KeySet and moved out at the end, so a
 * failed load leaves the caller's keys as they were.
 */
#include "key_set.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace zarvek::service {
namespace {

bool ReadEnvironments(const nlohmann::json& keys, std::vector<EnvironmentKeys>* out,
                      std::string* error) {
  if (!keys.is_object() || keys.empty()) {
    *error = "\"keys\" must be a non-empty object of environments";
    return false;
  }
  std::vector<EnvironmentKeys> result;
  for (const auto& [name, entry] : keys.items()) {
    if (!entry.is_object() || !entry.contains("appKey") || !entry["appKey"].is_string()) {
      *error = "keys." + name + " needs a string \"appKey\"";
      return false;
    }
    // A missing aesKey is not an error; it stays empty.
    EnvironmentKeys env{name, entry["appKey"].get<std::string>(), ""};
    if (entry.contains("aesKey")) {
      if (!entry["aesKey"].is_string()) {
        *error = "keys." + name + ".aesKey must be a string";
        return false;
      }
      env.aesKey = entry["aesKey"].get<std::string>();
    }
    result.push_back(std::move(env));
  }
  *out = std::move(result);
  return true;
}

// An absent IV succeeds and leaves `iv` alone, which lets a config omit it. The size counts bytes,
// not characters, and 16 is the AES block size.
bool ReadIv(const nlohmann::json& doc, std::string* iv, std::string* error) {
  if (!doc.contains("eventLogIv")) return true;
  if (!doc["eventLogIv"].is_string() || doc["eventLogIv"].get<std::string>().size() != 16) {
    *error = "\"eventLogIv\" must be a string of 16 bytes";
    return false;
  }
  *iv = doc["eventLogIv"].get<std::string>();
  return true;
}

}  // namespace

bool LoadDeploymentKeys(const std::string& path, KeySet* keys, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read deployment file " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, bad JSON comes back as a discarded value.
  const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    *error = "deployment file " + path + " is not a JSON object";
    return false;
  }
  // Both members are required here because ReadIv alone would accept a missing IV.
  if (!doc.contains("keys") || !doc.contains("eventLogIv")) {
    *error = "deployment file " + path + " lacks \"keys\" or \"eventLogIv\"";
    return false;
  }
  KeySet result;
  if (!ReadEnvironments(doc["keys"], &result.environments, error) ||
      !ReadIv(doc, &result.eventLogIv, error)) {
    *error = "deployment file " + path + ": " + *error;
    return false;
  }
  *keys = std::move(result);
  return true;
}

bool ApplyConfigKeys(const nlohmann::json& config, KeySet* keys, std::string* error) {
  // Starting from a copy keeps what the config omits: with only "eventLogIv" given, the
  // environments stay. It also means valid "keys" beside a bad IV change nothing.
  KeySet result = *keys;
  if (config.contains("keys") && !ReadEnvironments(config["keys"], &result.environments, error)) {
    return false;
  }
  if (!ReadIv(config, &result.eventLogIv, error)) return false;
  *keys = std::move(result);
  return true;
}

}  // namespace zarvek::service
