// The version query against the reference maker service over HTTPS with a
// CA made for the run: signing on the wire, every failure text, the answer's
// fallbacks, TLS trust and the response size cap.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/mac_system_info.h"
#include "api/version_api_client.h"
#include "download/download_manager.h"
#include "maker_service.h"
#include "platform/runtime_settings.h"
#include "refusing_port.h"
#include "zarvek/deployment_settings.h"

namespace zarvek::installer {
namespace {

using nlohmann::json;
using testing::MakerService;

// Failure texts are compared whole, so this must match the manager's wording to the last space.
constexpr char kPrefix[] = "Failed to fetch download info from version API: ";
// Serves both to pick the recorded requests of the version query and to place files where the
// client will ask for them.
constexpr char kVersionPath[] = "/api/v1/version/latest";

// Points every transfer at a CA file (and optionally a fixed clock) for one
// test, and puts the process settings back afterwards.
class ScopedTransferSettings {
 public:
  explicit ScopedTransferSettings(const std::string& caFile)
      : saved_(platform::GetRuntimeSettings()) {
    // Copies the current settings and changes one field, so whatever else the process has
    // configured stays in force during the test.
    platform::RuntimeSettings settings = saved_;
    settings.caFile = caFile;
    platform::SetRuntimeSettings(settings);
  }
  void FixClock(std::int64_t seconds) {
    // Builds on the current settings, not the saved ones; starting from saved_ would drop the CA
    // file and every HTTPS query would then fail on trust.
    platform::RuntimeSettings settings = platform::GetRuntimeSettings();
    settings.clock = [seconds] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    };
    platform::SetRuntimeSettings(settings);
  }
  void SetCaFile(const std::string& caFile) {
    // Also starts from the current settings, so a clock fixed earlier survives a change of CA
    // file.
    platform::RuntimeSettings settings = platform::GetRuntimeSettings();
    settings.caFile = caFile;
    platform::SetRuntimeSettings(settings);
  }
  ~ScopedTransferSettings() { platform::SetRuntimeSettings(saved_); }

 private:
  platform::RuntimeSettings saved_;
};

struct FetchResult {
  bool ok = false;
  std::string error;
  DownloadInfo info;
};

// Runs the query as the installer does, through DownloadManager, so errors carry the prefix. The
// error text starts empty, which lets the manager's generic text show when the client supplies
// none.
FetchResult Fetch(const InstallerConfig& config) {
  FetchResult result;
  // Filled with old values on purpose: a failed query must leave the links empty, and an answer
  // without a version or hash must give empty strings rather than "stale".
  result.info = DownloadInfo{{"https://stale.example/old.zip"}, "stale", "stale", "stale"};
  DownloadManager manager;
  result.ok = manager.FetchDownloadInfo(config, result.info, result.error);
  return result;
}

class VersionQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service has to run first because its CA file goes into the transfer settings. A fatal
    // failure in SetUp keeps the test body from running with a null service.
    service_ = MakerService::Start();
    ASSERT_NE(service_, nullptr);
    settings_ = std::make_unique<ScopedTransferSettings>(service_->caFile());
  }

  // Matches the selectors that Serve writes, and signs with the test environment's key, which the
  // service accepts. installVersion and packageMd5 stay unset, so the fallback cases can add them
  // one at a time.
  InstallerConfig Config() const {
    InstallerConfig config;
    config.apiHost = service_->httpsBase();
    config.application = "zarvek";
    config.channel = "stable";
    config.clientType = "mac";
    config.appKey = deployment::kTestEnvironment.appKey;
    config.version = "1.0.0";
    return config;
  }

  // One release for the default selectors, with the given fields.
  void Serve(json release) {
    // The three selectors overwrite whatever the caller passed. Tests that need another channel
    // therefore configure the service directly.
    release["application"] = "zarvek";
    release["channel"] = "stable";
    release["client_type"] = "mac";
    std::string answer;
    // A fatal failure here returns from Serve only; the calling test records it and goes on.
    ASSERT_TRUE(service_->Control("config", {{"releases", json::array({release})}}, &answer))
        << answer;
  }

  // Serves bytes verbatim as the version answer: the package host serves
  // files by path and ignores the query, so an API host under /dl/ makes it
  // answer the version query with any body, including invalid UTF-8.
  std::string ServeBodyAsFile(const std::string& folder, const std::string& bytes) {
    // The client appends the version path to the API host, so for folder "at-cap" it asks for
    // /dl/at-cap/api/v1/version/latest, exactly where these bytes are stored.
    service_->AddPackage(folder + kVersionPath, bytes);
    return service_->httpsBase() + "/dl/" + folder;
  }

  std::unique_ptr<MakerService> service_;
  // Declared after service_, so it is destroyed first and the process settings are restored before
  // the service goes away.
  std::unique_ptr<ScopedTransferSettings> settings_;
};

TEST_F(VersionQueryTest, SignedQueryYieldsTheDownloadRecord) {
  // The service replaces "${base}" with its own HTTPS address. The digest is in upper case to show
  // that the client passes it on without changing its case.
  Serve({{"data",
          {{"download_link", "${base}/dl/Zarvek-2.4.0.zip"},
           {"number", "2.4.0"},
           {"hash", "9E107D9D372BB6826BD81D3542A419D6"}}}});
  const FetchResult result = Fetch(Config());
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.info.urls,
            std::vector<std::string>{service_->httpsBase() + "/dl/Zarvek-2.4.0.zip"});
  EXPECT_EQ(result.info.version, "2.4.0");
  EXPECT_EQ(result.info.md5, "9E107D9D372BB6826BD81D3542A419D6");

  const auto records = service_->Records(kVersionPath);
  // Fatal because records[0] is read next; the count also shows that one fetch sends one version
  // request.
  ASSERT_EQ(records.size(), 1u);
  const json& record = records[0];
  EXPECT_EQ(record["method"], "GET");
  EXPECT_EQ(record["signature"]["verdict"], "valid") << record["signature"].dump();
  EXPECT_EQ(record["query"], "application=zarvek&channel=stable&client_type=mac");
  const json& headers = record["headers"];
  EXPECT_EQ(headers.value("accept", ""), "application/json");
  EXPECT_EQ(headers.value("user-agent", ""), "ZarvekInstaller/1.0");
  // Only presence is checked, since the country, device, locale and timestamp depend on the
  // machine and the moment. The valid signature verdict above already covers their values.
  for (const char* name : {"x-zq-application", "x-zq-channel", "x-zq-client-type", "x-zq-country",
                           "x-zq-device", "x-zq-locale", "x-zq-timestamp", "x-zq-version",
                           "x-zq-signature"})
    EXPECT_TRUE(headers.contains(name)) << name;
  EXPECT_EQ(headers.value("x-zq-version", ""), "1.0.0");
}

TEST_F(VersionQueryTest, QueryValuesArePercentEncodedOnTheWire) {
  InstallerConfig config = Config();
  config.channel = "a b&c";
  std::string answer;
  // Serve would force the channel to "stable", so the release is configured here. It names only
  // the channel and still matches, so selectors left out of a release do not restrict it.
  ASSERT_TRUE(service_->Control(
      "config",
      {{"releases", json::array({{{"channel", "a b&c"},
                                  {"data", {{"download_link", "https://h.example/p.zip"}}}}})}},
      &answer))
      << answer;
  const FetchResult result = Fetch(config);
  ASSERT_TRUE(result.ok) << result.error;
  const auto records = service_->Records(kVersionPath);
  ASSERT_EQ(records.size(), 1u);
  // A space becomes %20 and not "+", and "&" becomes %26; left bare, it would end the channel at
  // "a b" and start a new parameter.
  EXPECT_EQ(records[0]["query"], "application=zarvek&channel=a%20b%26c&client_type=mac");
  EXPECT_EQ(records[0]["payload"]["channel"], "a b&c");
  // The header carries the value verbatim and the signature covers it.
  EXPECT_EQ(records[0]["headers"].value("x-zq-channel", ""), "a b&c");
  EXPECT_EQ(records[0]["signature"]["verdict"], "valid");
}

// libcurl drops a header line with nothing after its colon, so an empty
// channel is absent on the wire while the signature covers the empty value.
TEST_F(VersionQueryTest, EmptyChannelIsSignedButNotSent) {
  InstallerConfig config = Config();
  config.channel = "";
  std::string answer;
  // No selectors at all, because a release bound to the "stable" channel would not match an empty
  // one.
  ASSERT_TRUE(service_->Control(
      "config",
      {{"releases", json::array({{{"data", {{"download_link", "https://h.example/p.zip"}}}}})}},
      &answer));
  const FetchResult result = Fetch(config);
  ASSERT_TRUE(result.ok) << result.error;
  const auto records = service_->Records(kVersionPath);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0]["headers"].contains("x-zq-channel"));
  EXPECT_EQ(records[0]["signature"]["verdict"], "valid") << records[0]["signature"].dump();
  // The service lists the signed header it did not receive and still finds the signature valid, so
  // both sides must treat a missing channel as an empty value.
  EXPECT_EQ(records[0]["signature"]["absentHeaders"], json::array({"x-zq-channel"}));
}

// The timestamp comes from the settings' clock: a fixed clock far from the
// service's reaches the wire and is refused as stale.
TEST_F(VersionQueryTest, TimestampOnTheWireComesFromTheSettingsClock) {
  // A release is available, so the 401 below can only come from the stale timestamp and not from a
  // missing release, which would give 404.
  Serve({{"data", {{"download_link", "https://h.example/p.zip"}}}});
  settings_->FixClock(1700000000);
  const FetchResult result = Fetch(Config());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, std::string(kPrefix) + "HTTP 401");
  const auto records = service_->Records(kVersionPath);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["headers"].value("x-zq-timestamp", ""), "1700000000");
  EXPECT_EQ(records[0]["signature"]["verdict"], "stale");
}

// Runs each failure through the manager and compares the whole text. Cases about the answer's
// status carry a usable link, so that the status alone can make them fail.
TEST_F(VersionQueryTest, EveryFailureGivesItsTextAfterThePrefix) {
  struct Case {
    const char* name;
    json release;                       // null: no release configured
    std::function<void(InstallerConfig&)> adjust;  // empty: the default config
    std::string text;                   // after the prefix
  };
  // Taken from libcurl at run time, because its wording differs between releases.
  const std::string refused = curl_easy_strerror(CURLE_COULDNT_CONNECT);
  // Has to outlive the loop: its port is held so that connections to it are refused. The FTP case
  // points there too, so following that redirect would end in a different error, not "unsupported
  // protocol".
  const zarvek::testing::RefusingPort closed;
  ASSERT_NE(closed.port(), 0);
  const std::string closedHost = "https://127.0.0.1:" + std::to_string(closed.port());
  const json link = {{"download_link", "https://h.example/p.zip"}};
  // A non-200 status gives the answer's own message, or a generic text when the message is empty;
  // status 0 and null count as non-200 too. For links, both an empty string and the text "<null>"
  // count as missing.
  const Case cases[] = {
      {"no API host", json(), [](InstallerConfig& c) { c.apiHost.clear(); },
       "Invalid version API URL."},
      {"no application", json(), [](InstallerConfig& c) { c.application.clear(); },
       "Invalid version API URL."},
      {"no client type", json(), [](InstallerConfig& c) { c.clientType.clear(); },
       "Invalid version API URL."},
      {"nothing listening", json(), [&](InstallerConfig& c) { c.apiHost = closedHost; }, refused},
      {"no release (404)", json(), nullptr, "HTTP 404"},
      {"server error", {{"mode", "http_error"}, {"httpStatus", 503}}, nullptr, "HTTP 503"},
      {"wrong app key (401)", {{"data", link}},
       [](InstallerConfig& c) { c.appKey = "not the key"; }, "HTTP 401"},
      {"redirect then 404", {{"mode", "redirect"}, {"location", "/api/v1/nowhere"}}, nullptr,
       "HTTP 404"},
      {"redirect to FTP is not followed",
       {{"mode", "redirect"}, {"location", "ftp://127.0.0.1:" + std::to_string(closed.port()) + "/x"}},
       nullptr, curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)},
      {"200 with empty body", {{"mode", "empty_body"}}, nullptr, "Version API request failed."},
      {"not JSON", {{"mode", "invalid_json"}}, nullptr, "Invalid version API response."},
      {"JSON but not an object", {{"mode", "raw"}, {"body", "[{\"status\":200}]"}}, nullptr,
       "Invalid version API response."},
      {"status 500 with message", {{"mode", "error_status"}, {"data", link}}, nullptr,
       "internal error"},
      {"status 0 with message", {{"status", 0}, {"message", "Channel retired"}, {"data", link}},
       nullptr, "Channel retired"},
      {"status 500 with empty message", {{"status", 500}, {"message", ""}, {"data", link}},
       nullptr, "Version API returned non-200 status."},
      {"status null", {{"status", nullptr}, {"message", ""}, {"data", link}}, nullptr,
       "Version API returned non-200 status."},
      {"no data", {{"mode", "missing_data"}}, nullptr, "Version API response missing data."},
      {"data not an object",
       {{"mode", "raw"}, {"body", R"({"status":200,"data":["https://h.example/p.zip"]})"}},
       nullptr, "Version API response missing data."},
      {"no usable link",
       {{"data", {{"full_download_link", ""}, {"download_link", "<null>"}, {"number", "2"}}}},
       nullptr, "Version API response missing download link."},
  };
  for (const Case& c : cases) {
    // Must be decided before Serve, since writing a key into a null json value turns it into an
    // object and would configure a release after all.
    if (c.release.is_null()) {
      // An empty configuration also removes the previous case's release, which would otherwise
      // still answer.
      ASSERT_TRUE(service_->Control("config", json::object()));
    } else {
      Serve(c.release);
    }
    InstallerConfig config = Config();
    if (c.adjust) c.adjust(config);
    const FetchResult result = Fetch(config);
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.error, kPrefix + c.text) << c.name;
    EXPECT_TRUE(result.info.urls.empty()) << c.name << ": the record is reset first";
  }
}

// The client leaves the caller's text alone for an empty answer; the
// manager's generic text covers it because the session passes an empty one.
TEST_F(VersionQueryTest, EmptyAnswerLeavesTheCallersErrorText) {
  // Here the client is called directly, without the manager, so neither the prefix nor the generic
  // text is added.
  Serve({{"mode", "empty_body"}});
  DownloadInfo info;
  std::string error = "earlier text";
  EXPECT_FALSE(VersionApiClient::FetchDownloadInfo(Config(), info, error));
  EXPECT_EQ(error, "earlier text");
  EXPECT_TRUE(info.urls.empty());
}

TEST_F(VersionQueryTest, AcceptedAnswersAndTheirFallbacks) {
  // Asked of the same function the choice of link depends on, so the expected URL is right on
  // either kind of machine.
  const bool arm64 = MacSystemInfo::IsArm64();
  struct Case {
    const char* name;
    json release;
    const char* installVersion;
    const char* packageMd5;
    std::string url;
    const char* version;
    const char* md5;
  };
  const json plain = {{"download_link", "https://h.example/p.zip"}, {"number", "2.0"},
                      {"hash", "abc"}};
  // The version is "number" if that is a string, else installVersion, else empty; Config's own
  // version "1.0.0" is not used. So 2.5 as a JSON number gives "1.9.0" when that is the install
  // version. A "<null>" hash falls back to packageMd5 in the same way. A missing status is
  // accepted, unlike a null one.
  const Case cases[] = {
      {"status as the string \"200\"", {{"mode", "status_string"}, {"data", plain}}, "", "",
       "https://h.example/p.zip", "2.0", "abc"},
      {"no status",
       {{"mode", "raw"}, {"body", R"({"data":{"download_link":"https://h.example/p.zip"}})"}},
       "", "", "https://h.example/p.zip", "", ""},
      {"answer code below 400 other than 200",
       {{"mode", "raw"},
        {"httpStatus", 203},
        {"body", R"({"status":200,"data":{"download_link":"https://h.example/p.zip"}})"}},
       "", "", "https://h.example/p.zip", "", ""},
      {"number as a JSON number",
       {{"data", {{"download_link", "https://h.example/p.zip"}, {"number", 2.5}}}}, "1.9.0", "",
       "https://h.example/p.zip", "1.9.0", ""},
      {"number as a JSON number, no install version",
       {{"data", {{"download_link", "https://h.example/p.zip"}, {"number", 2}}}}, "", "",
       "https://h.example/p.zip", "", ""},
      {"<null> hash",
       {{"data", {{"download_link", "https://h.example/p.zip"}, {"hash", "<null>"}}}}, "",
       "0123abcd", "https://h.example/p.zip", "", "0123abcd"},
      {"<null> hash, no configured digest",
       {{"data", {{"download_link", "https://h.example/p.zip"}, {"hash", "<null>"}}}}, "", "",
       "https://h.example/p.zip", "", ""},
      {"empty full link falls through",
       {{"data",
         {{"full_download_link", ""}, {"download_link", "https://h.example/plain.zip"}}}},
       "", "", "https://h.example/plain.zip", "", ""},
      {"arm64 link only on arm64 machines",
       {{"data",
         {{"arm64_full_download_link", "https://h.example/arm.zip"},
          {"full_download_link", "https://h.example/full.zip"}}}},
       "", "", arm64 ? "https://h.example/arm.zip" : "https://h.example/full.zip", "", ""},
      {"relative link kept", {{"data", {{"download_link", "/dl/Zarvek.zip"}}}}, "", "",
       "/dl/Zarvek.zip", "", ""},
      {"redirect followed", {{"mode", "redirect"}, {"data", plain}}, "", "",
       "https://h.example/p.zip", "2.0", "abc"},
  };
  for (const Case& c : cases) {
    Serve(c.release);
    InstallerConfig config = Config();
    config.installVersion = c.installVersion;
    config.packageMd5 = c.packageMd5;
    const FetchResult result = Fetch(config);
    // Fatal, so the first case that fails ends the loop; checks on its record would say nothing
    // useful.
    ASSERT_TRUE(result.ok) << c.name << ": " << result.error;
    EXPECT_EQ(result.info.urls, std::vector<std::string>{c.url}) << c.name;
    EXPECT_EQ(result.info.version, c.version) << c.name;
    EXPECT_EQ(result.info.md5, c.md5) << c.name;
  }
}

// A query that began encrypted never continues in clear text, where its
// signed headers and the answer's link and digest could be read and changed;
// one that began in clear text may move to HTTPS.
TEST_F(VersionQueryTest, RedirectsNeverLeaveHttps) {
  // The redirect target repeats the selectors, because libcurl requests the Location as given and
  // does not carry over the first URL's query.
  const std::string query = "/api/v1/version/redirected?application=zarvek&channel=stable&client_type=mac";
  const json data = {{"download_link", "https://h.example/p.zip"}};
  struct Case {
    const char* name;
    std::string apiHost;
    std::string location;
    std::string error;  // empty: the query succeeds
    int httpRequests;   // requests the plain-HTTP listener saw
  };
  // The request count tells more than the error text: 0 shows that the plain listener was not
  // contacted even once after the HTTPS redirect, and 1 is the original clear-text request before
  // the move to HTTPS.
  const Case cases[] = {
      {"HTTPS to HTTP refused", service_->httpsBase(), service_->httpBase() + query,
       kPrefix + std::string(curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)), 0},
      {"HTTP to HTTPS followed", service_->httpBase(), service_->httpsBase() + query, "", 1},
  };
  for (const Case& c : cases) {
    // Done for each case before its query, otherwise the second count would include requests left
    // from the first.
    ASSERT_TRUE(service_->Control("clear-records", json::object()));
    Serve({{"mode", "redirect"}, {"location", c.location}, {"data", data}});
    InstallerConfig config = Config();
    config.apiHost = c.apiHost;
    const FetchResult result = Fetch(config);
    EXPECT_EQ(result.ok, c.error.empty()) << c.name;
    // On success the text is compared as empty whatever the manager left in it, so the expected
    // error is the single switch between the two outcomes.
    EXPECT_EQ(result.ok ? "" : result.error, c.error) << c.name;
    int httpRequests = 0;
    for (const json& record : service_->Records()) {
      // The test's own control requests may be recorded as well, so they are left out of the
      // count.
      if (record.value("listener", "") == "http" && !record.value("endpoint", "").starts_with("/control"))
        ++httpRequests;
    }
    EXPECT_EQ(httpRequests, c.httpRequests) << c.name;
  }
}

TEST_F(VersionQueryTest, UntrustedCertificateFailsWithLibcurlsText) {
  Serve({{"data", {{"download_link", "https://h.example/p.zip"}}}});
  settings_->SetCaFile("");  // The system's CAs do not know the test CA.
  FetchResult result = Fetch(Config());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, kPrefix + std::string(curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION)));

  // A CA file that cannot be read is a different libcurl error from a certificate that fails
  // verification, and the user must see the matching text.
  settings_->SetCaFile(service_->stateDir() + "/no-such-ca.pem");
  result = Fetch(Config());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, kPrefix + std::string(curl_easy_strerror(CURLE_SSL_CACERT_BADFILE)));
  // Neither attempt got as far as a request, so the signed headers were not sent to a server that
  // had not been verified.
  EXPECT_TRUE(service_->Records(kVersionPath).empty());
}

// Bodies up to the cap are read; anything longer fails the query whether
// the server announces its length or streams it in chunks.
TEST_F(VersionQueryTest, ResponseBodyIsCappedAtFourMiB) {
  constexpr std::size_t kCap = 4 * 1024 * 1024;
  // Ends inside an open string, so padding can bring the body to an exact size while it stays
  // valid JSON with a usable link.
  const std::string head = R"({"status":200,"data":{"download_link":"https://h.example/p.zip"},"pad":")";
  auto bodyOfSize = [&](std::size_t size) {
    // The 2 stands for the closing quote and brace, so the result is exactly size bytes long. The
    // size must be at least head.size() + 2, or the unsigned subtraction wraps around.
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  InstallerConfig config = Config();

  // Exactly 4194304 bytes, the largest body that is still accepted.
  config.apiHost = ServeBodyAsFile("at-cap", bodyOfSize(kCap));
  FetchResult result = Fetch(config);
  EXPECT_TRUE(result.ok) << result.error;

  const std::string tooLarge = std::string(kPrefix) + "Version API response is larger than 4 MiB.";
  // One byte more, 4194305, is enough to fail although the JSON is just as valid.
  config.apiHost = ServeBodyAsFile("over-cap", bodyOfSize(kCap + 1));
  result = Fetch(config);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, tooLarge);

  // A chunked answer of 12 MiB announces no length up front, so the client has to count the bytes
  // as they arrive.
  config.apiHost = ServeBodyAsFile("chunked", bodyOfSize(3 * kCap));
  // The fault is tied to the path of the stored file, so it must be the same folder and version
  // path that ServeBodyAsFile used.
  ASSERT_TRUE(service_->Control(
      "fault", {{"path", std::string("/dl/chunked") + kVersionPath}, {"fault", "chunked"}}));
  result = Fetch(config);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, tooLarge);
}

}  // namespace
}  // namespace zarvek::installer
