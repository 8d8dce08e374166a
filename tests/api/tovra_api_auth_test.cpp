/*
 * Checks how TovraApiAuth turns an installer configuration and facts about the host into signed
 * header lines. The digest, the signed text, the device slug, the country and the locale are
 * tested separately with literal inputs. Other tests read the real host and the process
 * environment, then go through BuildSignedHeaders, whose result is eight sorted lines followed by
 * the signature. Environment variables and the runtime settings' clock are process-wide state, so
 * guard objects change them and put them back when their scope ends.
 */
#include "api/tovra_api_auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "md5_vectors.h"
#include "platform/runtime_settings.h"

namespace zarvek::installer {
namespace {

using Lines = std::vector<std::string>;

TEST(TovraApiAuthTest, Md5HexMatchesRfc1321TestSuite) {
  std::vector<testing::Md5Vector> cases = testing::Rfc1321Vectors();
  // Bytes, not C strings: an embedded NUL is hashed too.
  cases.push_back({std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"});
  for (const auto& c : cases) EXPECT_EQ(TovraApiAuth::Md5Hex(c.input), c.md5) << c.input;
}

// The lines come out in ascending text order, so sorting cannot move them and a test can compare
// the first eight with its own input. Only the three parameters vary, which keeps the expected
// digests constant.
Lines EightLines(const std::string& application, const std::string& channel,
                 const std::string& version) {
  return {"x-zq-application:" + application,
          "x-zq-channel:" + channel,
          "x-zq-client-type:mac",
          "x-zq-country:US",
          "x-zq-device:3C-22-FB-01-A2-7D",
          "x-zq-locale:en",
          "x-zq-timestamp:1700000000",
          "x-zq-version:" + version};
}

// Expected digests computed outside this code base (md5sum over the source
// text given in the comment).
TEST(TovraApiAuthTest, SignatureMatchesHandComputedDigests) {
  struct Case {
    const char* name;
    std::string appKey;
    Lines lines;
    const char* signature;
  };
  // The signed text is the key and then each line's value, joined by "&" with nothing escaped. An
  // empty key or channel still leaves its separator, giving "&zarvek&&mac", and a channel of "a&b"
  // goes in as it is.
  const Case cases[] = {
      // k3y&zarvek&stable&mac&US&3C-22-FB-01-A2-7D&en&1700000000&2.3.1
      {"plain", "k3y", EightLines("zarvek", "stable", "2.3.1"),
       "2d5cc15674c2676f4439623a000a32bb"},
      // &zarvek&&mac&US&3C-22-FB-01-A2-7D&en&1700000000&2.3.1
      {"empty key and channel", "", EightLines("zarvek", "", "2.3.1"),
       "307f15b33157bc12e39a9a7160d58b71"},
      // k:&y&app:1&a&b&mac&US&3C-22-FB-01-A2-7D&en&1700000000&1.0.0
      {"colon and ampersand", "k:&y", EightLines("app:1", "a&b", "1.0.0"),
       "cc8055c7140b62b1879fb26c9598adbc"},
  };
  for (const Case& c : cases) {
    Lines lines = c.lines;
    TovraApiAuth::AppendSignature(lines, c.appKey);
    // Fatal, because the checks below index element 8 and form begin() + 8.
    ASSERT_EQ(lines.size(), 9u) << c.name;
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 8), c.lines) << c.name;
    EXPECT_EQ(lines[8], std::string("x-zq-signature:") + c.signature) << c.name;
  }
}

TEST(TovraApiAuthTest, SignatureSourceFollowsSortedOrderAndSkipsLinesWithoutColon) {
  struct Case {
    const char* name;
    Lines lines;
    const char* source;
  };
  // The source behaves like the key and each value with "&" after it, minus the final character.
  // For {"a:1", "b:"} that is "key&1&&" cut to "key&1&", so an empty last value keeps its
  // separator; with no lines "key&" becomes "key". A value starts after the first colon, so
  // "a:x:y" gives "x:y".
  const Case cases[] = {
      {"sorted by whole text", {"b:2", "a:1", "c:3"}, "key&1&2&3"},
      {"no colon skipped", {"b:2", "nocolon", "a:1"}, "key&1&2"},
      {"only the last separator is dropped", {"a:1", "b:"}, "key&1&"},
      {"first colon splits", {"a:x:y"}, "key&x:y"},
      {"no lines", {}, "key"},
  };
  for (const Case& c : cases) {
    Lines lines = c.lines;
    TovraApiAuth::AppendSignature(lines, "key");
    // The expected digest uses Md5Hex itself, so a mismatch here points to the order or joining of
    // the source; the digest has its own known answers above.
    EXPECT_EQ(lines.back(), "x-zq-signature:" + TovraApiAuth::Md5Hex(c.source)) << c.name;
  }
}

// With six bytes that are not all zero and no loopback flag, the entry qualifies for the slug;
// callers break one condition at a time.
InterfaceAddressEntry Link(const char* name, std::vector<std::uint8_t> address,
                           bool loopback = false) {
  InterfaceAddressEntry entry;
  entry.name = name;
  entry.hasAddress = true;
  entry.isLinkLayer = true;
  entry.isLoopback = loopback;
  entry.hardwareAddress = std::move(address);
  return entry;
}

// isLinkLayer keeps its default, and the case for non-link entries depends on that default being
// false.
InterfaceAddressEntry Inet(const char* name) {
  InterfaceAddressEntry entry;
  entry.name = name;
  entry.hasAddress = true;
  return entry;
}

TEST(TovraApiAuthTest, DeviceSlugTakesFirstNonZeroSixByteLinkAddress) {
  const std::vector<std::uint8_t> zero(6, 0);
  const std::vector<std::uint8_t> mac1 = {0x3c, 0x22, 0xfb, 0x01, 0xa2, 0x7d};
  const std::vector<std::uint8_t> mac2 = {0x02, 0xfc, 0x00, 0x00, 0x00, 0x01};
  // This entry and the next carry the good bytes of mac1, so only the missing flag can rule them
  // out; were it ignored, the slug would start with 3C instead of 02.
  InterfaceAddressEntry noAddress = Link("tun0", mac1);
  noAddress.hasAddress = false;
  InterfaceAddressEntry inetWithBytes = Inet("eth9");
  inetWithBytes.hardwareAddress = mac1;

  struct Case {
    const char* name;
    std::vector<InterfaceAddressEntry> entries;
    const char* slug;
  };
  // In the skip cases a rejected entry stands before a usable one, so the slug shows that the
  // search went on. "wlan0" ahead of "eth0" shows that list order decides, not the name. Without a
  // candidate the slug is six zero bytes.
  const Case cases[] = {
      {"no interfaces", {}, "00-00-00-00-00-00"},
      {"loopback only", {Link("lo", zero, true)}, "00-00-00-00-00-00"},
      {"loopback with bytes never qualifies", {Link("lo", mac2, true), Link("eth0", mac1)},
       "3C-22-FB-01-A2-7D"},
      {"all zero", {Link("eth0", zero), Link("eth1", zero)}, "00-00-00-00-00-00"},
      {"zero skipped", {Link("lo", zero, true), Link("eth0", zero), Link("eth1", mac1)},
       "3C-22-FB-01-A2-7D"},
      {"system order wins", {Link("wlan0", mac2), Link("eth0", mac1)}, "02-FC-00-00-00-01"},
      {"non-link entries skipped", {Inet("eth0"), inetWithBytes, Link("eth0", mac2)},
       "02-FC-00-00-00-01"},
      {"entry without address skipped", {noAddress, Link("eth0", mac2)}, "02-FC-00-00-00-01"},
      {"short address skipped", {Link("ip6tnl0", {1, 2, 3, 4}), Link("eth0", mac2)},
       "02-FC-00-00-00-01"},
      {"long address skipped",
       {Link("ib0", std::vector<std::uint8_t>(20, 0xab)), Link("eth0", mac2)},
       "02-FC-00-00-00-01"},
      {"empty address skipped", {Link("sit0", {}), Link("eth0", mac1)}, "3C-22-FB-01-A2-7D"},
      {"upper-case hex with leading zeros", {Link("eth0", {0x0a, 0xb0, 0xff, 0, 1, 0xe})},
       "0A-B0-FF-00-01-0E"},
  };
  for (const Case& c : cases) EXPECT_EQ(TovraApiAuth::DeviceSlugOf(c.entries), c.slug) << c.name;
}

// Gives an empty string when the file cannot be read. std::stoul and std::stol then throw in the
// caller, while an empty address length merely differs from "6".
std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The slug this host should have, from sysfs alone: among the interfaces
// that are not loopback (IFF_LOOPBACK in "flags") and have a six-byte
// address ("addr_len") that is not all zero, the one with the lowest
// "ifindex", the order in which the kernel lists links.
std::string SlugFromSysfs() {
  constexpr unsigned long kLoopbackFlag = 0x8;  // IFF_LOOPBACK
  std::string slug = "00-00-00-00-00-00";
  // -1 means that no interface is accepted yet. Directory iteration has no defined order, so the
  // smallest index is tracked by hand.
  long bestIndex = -1;
  for (const auto& item : std::filesystem::directory_iterator("/sys/class/net")) {
    const std::string dir = item.path().string();
    // Base 16 lets std::stoul accept the "0x" prefix: "0x1003" has bit 0x8 clear, "0x9" has it
    // set.
    const unsigned long flags = std::stoul(ReadFirstLine(dir + "/flags"), nullptr, 16);
    const long index = std::stol(ReadFirstLine(dir + "/ifindex"));
    const std::string address = ReadFirstLine(dir + "/address");
    if ((flags & kLoopbackFlag) != 0 || ReadFirstLine(dir + "/addr_len") != "6") continue;
    // With index 2 already chosen, index 5 is dropped and index 1 would replace it.
    if (address == "00:00:00:00:00:00" || (bestIndex >= 0 && index > bestIndex)) continue;
    bestIndex = index;
    slug = address;
  }
  // Turns "3c:22:fb" into "3C-22-FB"; the all-zero default has no colon or letter and passes
  // unchanged.
  for (char& ch : slug) ch = ch == ':' ? '-' : static_cast<char>(std::toupper(ch));
  return slug;
}

TEST(TovraApiAuthTest, DeviceSlugOfThisHostMatchesSysfs) {
  // Tested before the walk, since directory_iterator throws when its directory does not exist.
  ASSERT_TRUE(std::filesystem::exists("/sys/class/net/lo/flags")) << "sysfs is not mounted";
  EXPECT_EQ(TovraApiAuth::DeviceSlug(), SlugFromSysfs());
}

TEST(TovraApiAuthTest, CountryAndLocaleFromRegionAndPreferredLanguages) {
  struct Case {
    std::optional<std::string> region;
    std::vector<std::string> languages;
    const char* country;
    const char* locale;
  };
  // A non-empty region names the country and leaves the locale alone. Otherwise the first language
  // is cut at its last hyphen: "zh-Hant-TW" gives "TW" and "zh-Hant", while "zh-Hans" gives the
  // script "Hans" as country. Without a hyphen the country is "US"; without a language the locale
  // is "en".
  const Case cases[] = {
      {"DE", {"en-US"}, "DE", "en"},
      {std::nullopt, {"en"}, "US", "en"},
      {std::nullopt, {"en-GB", "de"}, "GB", "en"},
      {std::nullopt, {"zh-Hans"}, "Hans", "zh"},
      {std::nullopt, {"zh-Hant-TW"}, "TW", "zh-Hant"},
      {std::nullopt, {"zh-Hans-CN"}, "CN", "zh-Hans"},
      {std::nullopt, {"pt-BR"}, "BR", "pt"},
      {std::nullopt, {"sr-Latn-RS"}, "RS", "sr-Latn"},
      {std::string(), {"pt-BR"}, "BR", "pt"},
      {std::nullopt, {}, "US", "en"},
      {std::nullopt, {""}, "US", "en"},
      {"FR", {}, "FR", "en"},
  };
  for (const Case& c : cases) {
    const std::string label = c.languages.empty() ? "(none)" : c.languages.front();
    EXPECT_EQ(TovraApiAuth::CountryOf(c.region, c.languages), c.country) << label;
    EXPECT_EQ(TovraApiAuth::LocaleOf(c.languages), c.locale) << label;
  }
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // Copied before the change, because setenv may invalidate the pointer getenv returned.
    saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Newest first, so a name set twice ends with the value it had before the first Set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->wasSet) {
        setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        unsetenv(it->name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string name;
    // Tells an absent variable from one set to an empty string; both are saved with an empty
    // value.
    bool wasSet;
    std::string value;
  };
  std::vector<Saved> saved_;
};

TEST(TovraApiAuthTest, SystemCountryAndLocaleFollowTheUsersEnvironment) {
  struct Case {
    const char* language;
    const char* lcAll;
    const char* lang;
    const char* country;
    const char* locale;
  };
  // The locale follows the first LANGUAGE entry, the country the region in LC_ALL or LANG:
  // "zh_TW:en" with "en_US.UTF-8" gives "US" and "zh-Hant". With "C" the country comes from the
  // LANGUAGE entry instead. For Chinese the region picks the script, TW and HK "Hant", CN and SG
  // "Hans", and "@latin" becomes "Latn".
  const Case cases[] = {
      {nullptr, nullptr, "de_DE.UTF-8", "DE", "de"},
      {"zh_TW:en", nullptr, "en_US.UTF-8", "US", "zh-Hant"},
      {nullptr, nullptr, "zh_TW.UTF-8", "TW", "zh-Hant"},
      {nullptr, nullptr, "zh_HK.UTF-8", "HK", "zh-Hant"},
      {nullptr, "zh_CN.UTF-8", "en_US.UTF-8", "CN", "zh-Hans"},
      {nullptr, nullptr, "zh_SG.UTF-8", "SG", "zh-Hans"},
      {"zh_Hant_TW", nullptr, "C", "TW", "zh-Hant"},
      {"sr-Latn:de", nullptr, "C", "Latn", "sr"},
      {nullptr, nullptr, "pt_BR.UTF-8", "BR", "pt"},
      {nullptr, nullptr, "en_GB.UTF-8", "GB", "en"},
      {nullptr, nullptr, "zh.UTF-8", "US", "zh"},
      {nullptr, "sr_RS@latin", "en_US.UTF-8", "RS", "sr-Latn"},
      {"pt_BR", nullptr, "C", "BR", "pt"},
      {nullptr, nullptr, "C.UTF-8", "US", "en"},
      {nullptr, nullptr, nullptr, "US", "en"},
      {"fr", nullptr, "POSIX", "US", "fr"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so the host's values are back before the next case starts.
    ScopedEnv env;
    env.Set("LANGUAGE", c.language);
    env.Set("LC_ALL", c.lcAll);
    // Cleared so that a value from the machine running the test cannot outrank LANG.
    env.Set("LC_MESSAGES", nullptr);
    env.Set("LANG", c.lang);
    const std::string label = std::string(c.language ? c.language : "-") + " / " +
                              (c.lcAll ? c.lcAll : "-") + " / " + (c.lang ? c.lang : "-");
    EXPECT_EQ(TovraApiAuth::SystemCountry(), c.country) << label;
    EXPECT_EQ(TovraApiAuth::SystemLocale(), c.locale) << label;
  }
}

// Fixes the settings' clock for one test.
class FixedClock {
 public:
  explicit FixedClock(std::int64_t seconds) : saved_(platform::GetRuntimeSettings()) {
    Set(seconds);
  }
  void Set(std::int64_t seconds) {
    // Starts from the saved settings, not the current ones, so after repeated calls only the clock
    // differs from the original.
    platform::RuntimeSettings settings = saved_;
    settings.clock = [seconds] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    };
    platform::SetRuntimeSettings(settings);
  }
  ~FixedClock() { platform::SetRuntimeSettings(saved_); }

 private:
  platform::RuntimeSettings saved_;
};

// The space and ampersand in the channel show that header and signed text take it verbatim.
// installVersion stays unset, so the version header falls back to version.
InstallerConfig SigningConfig() {
  InstallerConfig config;
  config.application = "zarvek";
  config.channel = "a b&c";
  config.clientType = "mac";
  config.appKey = "0123456789abcdef0123456789abcdef";
  config.version = "1.2.0";
  return config;
}

TEST(TovraApiAuthTest, BuildSignedHeadersUsesHostFactsAndTheSettingsClock) {
  ScopedEnv env;
  env.Set("LANGUAGE", nullptr);
  env.Set("LC_ALL", "fr_CA.UTF-8");
  env.Set("LANG", nullptr);
  FixedClock clock(1700000123);
  // Asked of the host, since the expected lines must hold on whatever machine runs the test.
  const std::string device = TovraApiAuth::DeviceSlug();

  const Lines headers = TovraApiAuth::BuildSignedHeaders(SigningConfig());

  const Lines expectedValues = {"x-zq-application:zarvek", "x-zq-channel:a b&c",
                                "x-zq-client-type:mac",    "x-zq-country:CA",
                                "x-zq-device:" + device,   "x-zq-locale:fr",
                                "x-zq-timestamp:1700000123", "x-zq-version:1.2.0"};
  ASSERT_EQ(headers.size(), 9u);
  EXPECT_EQ(Lines(headers.begin(), headers.begin() + 8), expectedValues);
  const std::string source = "0123456789abcdef0123456789abcdef&zarvek&a b&c&mac&CA&" + device +
                             "&fr&1700000123&1.2.0";
  EXPECT_EQ(headers[8], "x-zq-signature:" + TovraApiAuth::Md5Hex(source));
}

TEST(TovraApiAuthTest, VersionHeaderPrefersInstallVersionThenVersion) {
  struct Case {
    const char* installVersion;
    const char* version;
    const char* header;
  };
  // installVersion wins when not empty, then version, and "1.0.0" is used when both are empty. The
  // version line is at index 7, last before the signature.
  const Case cases[] = {
      {"2.3.1", "9.9.9", "x-zq-version:2.3.1"},
      {"2.3.1", "", "x-zq-version:2.3.1"},
      {"", "9.9.9", "x-zq-version:9.9.9"},
      {"", "", "x-zq-version:1.0.0"},
  };
  for (const Case& c : cases) {
    InstallerConfig config = SigningConfig();
    config.installVersion = c.installVersion;
    config.version = c.version;
    EXPECT_EQ(TovraApiAuth::BuildSignedHeaders(config)[7], c.header) << c.header;
  }
}

TEST(TovraApiAuthTest, TimestampIsSignedDecimalOfWholeSeconds) {
  FixedClock clock(0);
  // The epoch, one day before it, and a value above 2147483647, which a signed 32-bit count cannot
  // hold.
  for (std::int64_t seconds : {std::int64_t{0}, std::int64_t{-86400}, std::int64_t{4102444800}}) {
    clock.Set(seconds);
    EXPECT_EQ(TovraApiAuth::BuildSignedHeaders(SigningConfig())[6],
              "x-zq-timestamp:" + std::to_string(seconds));
  }
}

TEST(TovraApiAuthTest, CallsInDifferentSecondsDifferOnlyInTimestampAndSignature) {
  FixedClock clock(1700000000);
  const Lines first = TovraApiAuth::BuildSignedHeaders(SigningConfig());
  clock.Set(1700000001);
  const Lines second = TovraApiAuth::BuildSignedHeaders(SigningConfig());
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    // Index 6 is the timestamp and 8 the signature that covers it. The other lines are built anew
    // on the second call and must come out equal.
    const bool changes = i == 6 || i == 8;
    EXPECT_EQ(first[i] != second[i], changes) << first[i] << " vs " << second[i];
  }
}

}  // namespace
}  // namespace zarvek::installer
