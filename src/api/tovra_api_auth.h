#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/host_interfaces.h"
#include "core/installer_config.h"

namespace zarvek::installer {

// The signed header set that every request to the maker's API carries, and
// the host facts that go into it. Stateless: every call reads the clock and
// the system afresh, nothing is cached, nothing fails. Safe on any thread.
class TovraApiAuth {
 public:
  // The first non-zero six-byte hardware address in system order as
  // "3C-22-FB-01-A2-7D"; "00-00-00-00-00-00" when there is none.
  static std::string DeviceSlug();
  // The user's region code ("US", "CN"); falls back to the last subtag of the
  // first preferred language, then to "US".
  static std::string SystemCountry();
  // The first preferred language without its last subtag ("en" of "en-US",
  // "zh-Hans" of "zh-Hans-CN"); "en" when there is none.
  static std::string SystemLocale();
  // MD5 of the bytes of text as 32 lower-case hexadecimal digits.
  static std::string Md5Hex(const std::string& text);
  // The nine "x-zq-" header lines for one request, in wire order, the
  // signature last. Reads the clock (platform::Now) before anything else, so
  // call it just before each transfer. appKey enters only the signature.
  static std::vector<std::string> BuildSignedHeaders(const InstallerConfig& config);

  // The pure steps behind the operations above, for callers that already
  // hold the facts.
  static std::string DeviceSlugOf(const std::vector<InterfaceAddressEntry>& entries);
  static std::string CountryOf(const std::optional<std::string>& region,
                               const std::vector<std::string>& preferredLanguages);
  static std::string LocaleOf(const std::vector<std::string>& preferredLanguages);
  // Appends "x-zq-signature:<md5>" computed over appKey and the values (the
  // text after each line's first ":") of the lines in byte-wise sorted order,
  // joined by "&". Lines without ":" do not enter the signature.
  static void AppendSignature(std::vector<std::string>& lines, const std::string& appKey);
};

}  // namespace zarvek::installer
