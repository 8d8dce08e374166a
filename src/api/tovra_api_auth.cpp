/*
 * Builds the x-zq- header lines that identify and sign an API request. BuildSignedHeaders gathers
 * configuration, country, device, locale and time into eight lines, and AppendSignature adds a
 * ninth with the MD5 over the app key and their values. DeviceSlug, SystemCountry and SystemLocale
 * read the host and pass what they find to DeviceSlugOf, CountryOf and LocaleOf, which work on
 * their arguments alone.
 */
#include "api/tovra_api_auth.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "core/hex_encode.h"
#include "platform/locale.h"
#include "platform/runtime_settings.h"

namespace zarvek::installer {
namespace {

constexpr char kNoDevice[] = "00-00-00-00-00-00";
constexpr std::size_t kHardwareAddressLength = 6;

// Needs at least six bytes; DeviceSlugOf checks the length first. The buffer's 18 chars hold 17 of
// text and the terminator.
std::string FormatSlug(const std::vector<std::uint8_t>& bytes) {
  char text[sizeof kNoDevice];
  std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", bytes[0], bytes[1],
                bytes[2], bytes[3], bytes[4], bytes[5]);
  return text;
}

std::string InstallVersionOf(const InstallerConfig& config) {
  if (!config.installVersion.empty()) return config.installVersion;
  if (!config.version.empty()) return config.version;
  return "1.0.0";
}

std::int64_t SecondsSinceEpoch(std::chrono::system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

}  // namespace

// The first usable entry wins, so the result follows the system's listing order. An address of six
// zero bytes formats to kNoDevice and is passed over, letting a later interface supply the slug.
std::string TovraApiAuth::DeviceSlugOf(const std::vector<InterfaceAddressEntry>& entries) {
  for (const InterfaceAddressEntry& entry : entries) {
    if (!entry.hasAddress || !entry.isLinkLayer || entry.isLoopback) continue;
    if (entry.hardwareAddress.size() != kHardwareAddressLength) continue;
    std::string slug = FormatSlug(entry.hardwareAddress);
    if (slug != kNoDevice) return slug;
  }
  return kNoDevice;
}

std::string TovraApiAuth::DeviceSlug() { return DeviceSlugOf(ListInterfaceAddresses()); }

// A known region wins; otherwise the part after the last dash of the first language is used, so
// zh-Hans-CN gives CN and a bare de gives US.
std::string TovraApiAuth::CountryOf(const std::optional<std::string>& region,
                                    const std::vector<std::string>& preferredLanguages) {
  if (region && !region->empty()) return *region;
  if (preferredLanguages.empty() || preferredLanguages.front().empty()) return "US";
  const std::string& tag = preferredLanguages.front();
  const std::size_t dash = tag.rfind('-');
  if (dash == std::string::npos) return "US";
  return tag.substr(dash + 1);
}

std::string TovraApiAuth::SystemCountry() {
  return CountryOf(platform::RegionCode(), platform::PreferredLanguages());
}

// Keeps what CountryOf cuts off: zh-Hans-CN gives zh-Hans, and de stays de.
std::string TovraApiAuth::LocaleOf(const std::vector<std::string>& preferredLanguages) {
  if (preferredLanguages.empty() || preferredLanguages.front().empty()) return "en";
  const std::string& tag = preferredLanguages.front();
  const std::size_t dash = tag.rfind('-');
  if (dash == std::string::npos) return tag;
  return tag.substr(0, dash);
}

std::string TovraApiAuth::SystemLocale() { return LocaleOf(platform::PreferredLanguages()); }

std::string TovraApiAuth::Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    // Only a broken crypto library gets here; the signature is then
    // rejected by the server rather than the request being dropped.
    return std::string(32, '0');
  }
  return HexEncode(digest, length);
}

// Sorts a copy, leaving the order of `lines` alone. With key k, the lines b:2 and a:1 give the
// source k&1&2. The signature line must not be in the list yet, or its value would be signed too.
void TovraApiAuth::AppendSignature(std::vector<std::string>& lines, const std::string& appKey) {
  std::vector<std::string> sorted = lines;
  std::sort(sorted.begin(), sorted.end());
  std::string source = appKey + "&";
  for (const std::string& line : sorted) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    source.append(line, colon + 1, std::string::npos);
    source += '&';
  }
  // Removes one separator only, so with an empty last value the separator before it stays.
  if (!source.empty() && source.back() == '&') source.pop_back();
  lines.push_back("x-zq-signature:" + Md5Hex(source));
}

std::vector<std::string> TovraApiAuth::BuildSignedHeaders(const InstallerConfig& config) {
  const std::int64_t now = SecondsSinceEpoch(platform::Now());
  std::vector<std::string> lines = {
      "x-zq-application:" + config.application,
      "x-zq-channel:" + config.channel,
      "x-zq-client-type:" + config.clientType,
      "x-zq-country:" + SystemCountry(),
      "x-zq-device:" + DeviceSlug(),
      "x-zq-locale:" + SystemLocale(),
      "x-zq-timestamp:" + std::to_string(now),
      "x-zq-version:" + InstallVersionOf(config),
  };
  AppendSignature(lines, config.appKey);
  return lines;
}

}  // namespace zarvek::installer
