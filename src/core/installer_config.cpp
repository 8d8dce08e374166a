/*
 * Builds the installer's configuration in three passes: read the property list, copy its fields
 * into the record, then fill what is still empty from fixed values and the chosen environment.
 * Missing, empty and overlong strings all become empty text on the way, so one emptiness test
 * decides every default. The checks on the download host and bundle name come last and therefore
 * judge the final values, whether they came from the file or from a default.
 */
#include "core/installer_config.h"

#include <initializer_list>

#include "platform/plist_file.h"
#include "zarvek/deployment_settings.h"

namespace zarvek::installer {
namespace {

using platform::PlistReadStatus;

// Values an environment supplies for fields the file leaves empty.
struct EnvironmentDefaults {
  std::string apiHost;
  std::string payHost;
  std::string downloadHost;
  std::string appKey;
  std::string clientType;
  std::string application;
  std::string aesKey;
};

// The braces fill the struct by position, so this list must follow the order of its fields. The
// client type and application are the same in all three environments.
EnvironmentDefaults FromDeployment(const deployment::EnvironmentSettings& set) {
  return {set.apiHost, set.payHost, set.downloadHost, set.appKey, "mac", "zarvek_mac", set.aesKey};
}

// Exact, case-sensitive: anything but "test" and "dev" is production.
EnvironmentDefaults DefaultsForEnvironment(const std::string& environment) {
  if (environment == "test") return FromDeployment(deployment::kTestEnvironment);
  if (environment == "dev") return FromDeployment(deployment::kDevEnvironment);
  return FromDeployment(deployment::kProdEnvironment);
}

// With a closing NUL, 4095 bytes fill the 4096-byte buffer exactly: a 4095-byte value is kept, a
// 4096-byte one is dropped.
constexpr std::size_t kMaxStringBytes = 4095;

// Strings longer than the platform's 4096-byte conversion buffer read as absent.
std::string CfStringToStd(const std::optional<std::string>& value) {
  if (!value || value->size() > kMaxStringBytes) return "";
  return *value;
}

std::string ReadPlistString(plist_t dict, const char* key) {
  return CfStringToStd(platform::DictString(dict, key));
}

// Earlier keys win, but an empty or overlong value does not stop the search: with ApiHost empty
// and Host set, Host is used.
std::string ReadPlistStringFirst(plist_t dict, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    std::string value = ReadPlistString(dict, key);
    if (!value.empty()) return value;
  }
  return "";
}

void SetIfEmpty(std::string& field, const std::string& value) {
  if (field.empty()) field = value;
}

void ReadFields(plist_t dict, InstallerConfig& c) {
  c.appName = ReadPlistString(dict, "appName");
  c.channel = ReadPlistString(dict, "Channel");
  c.installVersion = ReadPlistString(dict, "InstallVersion");
  c.version = ReadPlistString(dict, "Version");
  // Version stands in before the fixed default is applied: a file with only Version 2.3 gives
  // installVersion 2.3, and one with neither gives 1.0.0.
  SetIfEmpty(c.installVersion, c.version);
  c.eulaUrl = ReadPlistString(dict, "EULAUrl");
  c.privacyUrl = ReadPlistString(dict, "PrivacyPolicyUrl");
  c.codesignIdentity = ReadPlistString(dict, "CodesignIdentity");
  c.environment = ReadPlistString(dict, "Environment");
  c.appKey = ReadPlistString(dict, "AppKey");
  c.clientType = ReadPlistStringFirst(dict, {"ClientType", "X_ZQ_CLIENT_TYPE_VALUE"});
  c.application = ReadPlistStringFirst(dict, {"Application", "X_ZQ_APPLICATION_VALUE"});
  c.apiHost = ReadPlistStringFirst(dict, {"ApiHost", "Host", "HOST"});
  c.payHost = ReadPlistStringFirst(dict, {"PayHost", "PAY_HOST"});
  c.downloadHost = ReadPlistString(dict, "DownloadHost");
  c.aesKey = ReadPlistString(dict, "AesKey");
  c.packageMd5 = ReadPlistStringFirst(dict, {"PackageMd5", "Md5", "md5"});
}

// The order matters. The environment name must be settled before its defaults are looked up, and
// payHost must be filled before the two page addresses are built from it; otherwise they would
// start with an empty host.
void ApplyDefaults(InstallerConfig& c) {
  SetIfEmpty(c.appName, "Zarvek.app");
  SetIfEmpty(c.channel, "official");
  SetIfEmpty(c.installVersion, "1.0.0");
  SetIfEmpty(c.environment, "prod");

  const EnvironmentDefaults env = DefaultsForEnvironment(c.environment);
  SetIfEmpty(c.apiHost, env.apiHost);
  SetIfEmpty(c.payHost, env.payHost);
  SetIfEmpty(c.downloadHost, env.downloadHost);
  SetIfEmpty(c.appKey, env.appKey);
  SetIfEmpty(c.clientType, env.clientType);
  SetIfEmpty(c.application, env.application);
  SetIfEmpty(c.aesKey, env.aesKey);

  SetIfEmpty(c.eulaUrl, c.payHost + "/p/terms-and-conditions?site_switch=auto");
  SetIfEmpty(c.privacyUrl, c.payHost + "/p/privacy-policy?site_switch=auto");
}

// The bundle named by appName is deleted and replaced inside the install
// folder, so it must be one plain name there, never a path. A NUL (a binary
// plist's UTF-16 string can carry one) would cut the name short in every
// system call: "..\0x" reaches them as "..".
bool IsBundleFileName(const std::string& name) {
  // The explicit length 2 keeps the NUL in the set of forbidden characters; without it the string
  // would end after the slash.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

}  // namespace

bool InstallerConfig::LoadFromPlist(const std::string& path, InstallerConfig& config,
                                    std::string& error) {
  // A NUL would cut the path short at the system call and open a different file from the one
  // named.
  if (path.empty() || path.find('\0') != std::string::npos) {
    error = "Invalid config path.";
    return false;
  }
  platform::PlistReadResult read = platform::ReadPlistFile(path);
  switch (read.status) {
    case PlistReadStatus::kOk:
      break;
    case PlistReadStatus::kNotFound:
      error = "Failed to open config.plist.";
      return false;
    case PlistReadStatus::kUnreadable:
      error = "Failed to read config.plist.";
      return false;
    case PlistReadStatus::kMalformed:
      error = read.description.empty() ? "Invalid config.plist." : read.description;
      return false;
  }
  // A borrowed pointer into read, which must stay alive until the fields have been copied out.
  plist_t root = read.root.get();
  if (plist_get_node_type(root) != PLIST_DICT) {
    error = "config.plist root must be a dictionary.";
    return false;
  }

  // All fields are overwritten from here on, absent ones with empty text, so nothing the caller
  // had set before survives.
  ReadFields(root, config);
  ApplyDefaults(config);

  // Reached only when neither the file nor the chosen environment supplies a host.
  if (config.downloadHost.empty()) {
    error = "config.plist must define DownloadHost.";
    return false;
  }
  if (!IsBundleFileName(config.appName)) {
    error = "config.plist appName must be a bundle file name.";
    return false;
  }
  return true;
}

// The host is joined as it stands, while the three query values are percent-encoded. The channel
// may be empty and then gives an empty parameter.
std::string InstallerConfig::BuildVersionLatestUrl() const {
  if (apiHost.empty() || application.empty() || clientType.empty()) return "";
  return apiHost + "/api/v1/version/latest" + "?application=" +
         UrlEncodeQueryComponent(application) + "&channel=" + UrlEncodeQueryComponent(channel) +
         "&client_type=" + UrlEncodeQueryComponent(clientType);
}

}  // namespace zarvek::installer
