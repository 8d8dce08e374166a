#pragma once

#include <string>

namespace zarvek::installer {

// Everything the installer does is parameterised by this record, loaded once
// from the bundle's config.plist. A plain value: copied into every worker,
// the reporter and every background post; never shared between threads.
struct InstallerConfig {
  std::string version;
  std::string appName;
  std::string channel;
  std::string installVersion;
  std::string eulaUrl;
  std::string privacyUrl;
  std::string codesignIdentity;
  std::string environment;
  std::string appKey;
  std::string clientType;
  std::string application;
  std::string apiHost;
  std::string payHost;
  std::string downloadHost;
  std::string aesKey;
  std::string packageMd5;

  // Fills config from the property list at path (XML or binary). On failure
  // returns false with an English text in error; config is untouched unless
  // the file was read and only a later check failed. error is untouched on
  // success.
  static bool LoadFromPlist(const std::string& path, InstallerConfig& config,
                            std::string& error);

  // The version-query URL, or empty text when apiHost, application or
  // clientType is empty.
  std::string BuildVersionLatestUrl() const;
};

// Percent-encodes one query value so that only ASCII letters, digits and
// "-._~" stay as they are. Invalid UTF-8, or a result longer than 4095
// bytes, gives the value back unchanged.
std::string UrlEncodeQueryComponent(const std::string& value);

}  // namespace zarvek::installer
