// The API endpoints of the running service, over HTTPS with the run's test CA.
#include "bounded_run.h"
#include "crypto_codec.h"
#include "maker_service.h"
#include "service_client.h"
#include "zarvek/deployment_settings.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace zarvek::service {
namespace {

using testing::Perform;
using testing::RequestOptions;
using testing::SignedHeaders;
using testing::SignedValues;
using zarvek::testing::MakerService;

// Keys of this test only. The known-answer body below was made with the
// openssl command line tool: Base64(kIv || AES-256-CBC(kAesKey, kIv, kRecord)).
constexpr char kAppKey[] = "kat-app-key";
// Exactly 32 characters, the key size of AES-256; kIv is likewise exactly one 16-byte block. A
// change to either, or to kRecord, also needs a new kKnownBody.
constexpr char kAesKey[] = "Kat-AES-key-0123456789abcdefghij";
constexpr char kIv[] = "Kat-IV-16-bytes!";
constexpr char kRecord[] =
    "{\"slug\":\"3C-22-FB-01-A2-7D\",\"application\":\"zarvek\",\"event\":\"end_ins\","
    "\"params\":{\"state\":true,\"system\":\"macOS 14.5.0\",\"runTime\":42,\"downloadTime\":30}}";
constexpr char kKnownBody[] =
    "S2F0LUlWLTE2LWJ5dGVzIb4o8gUvXuVvX1LsTR+U9Nh1xFdDmQjd2HLGMiRsMjSIVaUl4cwGVNiOHMnL4KI8RAYa1fT/"
    "6r7cc8zp74mwf+n7DimgZ3WfvhGl4z+lI++X066ZQVnwnCw60fC2oCwY4ErqQs9GKxmcNYo+CJf/"
    "emhkMPBCljlTNxTCsiopOlf4AOu9PSfh8DUQUCLA2kKBpadLzMb1L3Mvzr6sawf125U=";

constexpr char kLogPath[] = "/api/v2/device/log";
constexpr char kInstallPath[] = "/api/v1/device/install";
constexpr char kUploadPath[] = "/api/v1/upload/report";

// The name "kat" is what records report as the signature's environment. The limits are small so
// that short bodies can exceed them: the tests send 5000 bytes against 4096, 3002 against 2048 and
// a 70000-byte file against 65536.
nlohmann::json BaseConfig() {
  return {{"keys", {{"kat", {{"appKey", kAppKey}, {"aesKey", kAesKey}}}}},
          {"eventLogIv", kIv},
          {"limits", {{"logBytes", 4096}, {"installBytes", 2048}, {"uploadBytes", 65536}}}};
}

// Builds a body in the layout of kKnownBody, with the IV in clear before the ciphertext. Passing
// another key or IV gives a well-formed body that the service must still refuse. It uses
// EXPECT_TRUE because the ASSERT macros cannot be used in a function that returns a value.
std::string EncryptedBody(const std::string& record, const std::string& key = kAesKey,
                          const std::string& iv = kIv) {
  std::string cipher, error;
  EXPECT_TRUE(AesCbcEncrypt(key, iv, record, &cipher, &error)) << error;
  return Base64Encode(iv + cipher);
}

// SHA-256 as lower-case hex, straight from OpenSSL rather than the service's codec.
std::string OpenSslSha256Hex(const std::string& bytes) {
  // The buffer fits the largest digest OpenSSL has; EVP_Digest sets length to the bytes really
  // used, 32 for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits and the terminating NUL that snprintf writes. The width in %02x keeps the leading
  // zero, so 10 becomes "0a".
  char byte[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

// Each test gets a service of its own, started in SetUp, so its record list begins empty and tests
// can check absolute counts. The helpers send one request and return its outcome; the tests then
// read what the service recorded about it.
class ApiEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = MakerService::Start(BaseConfig());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences a null
    // service_.
    ASSERT_TRUE(service_);
  }

  // The default argument is evaluated at each call, so every request that relies on it is signed
  // anew. Tests pass their own headers to send a wrong key, an old timestamp or no signature.
  testing::Outcome Post(const std::string& path, const std::string& body,
                        std::vector<std::string> headers = SignedHeaders(kAppKey)) {
    RequestOptions options;
    options.method = "POST";
    options.url = service_->httpsBase() + path;
    options.caFile = service_->caFile();
    // Added after the headers were signed, and the service still finds the signature valid, so the
    // content type is not part of what is signed.
    headers.push_back("Content-Type: text/plain");
    options.headers = headers;
    options.body = body;
    return Perform(options);
  }

  // The query goes into the URL as given, so the caller must percent-encode it. Tests rely on this
  // to compare the raw query in the record.
  testing::Outcome GetVersion(const std::string& query,
                              std::vector<std::string> headers = SignedHeaders(kAppKey)) {
    RequestOptions options;
    options.url = service_->httpsBase() + "/api/v1/version/latest?" + query;
    options.caFile = service_->caFile();
    options.headers = headers;
    options.headers.push_back("Accept: application/json");
    return Perform(options);
  }

  // Replaces the scenario with BaseConfig() and this one release.
  bool ServeOnly(const nlohmann::json& release) {
    nlohmann::json config = BaseConfig();
    // array() makes the one-element list explicit; with plain braces around a single JSON value,
    // the library may take the value itself instead of a list.
    config["releases"] = nlohmann::json::array({release});
    return service_->Control("config", config);
  }

  // With no record for the endpoint this returns JSON null. Reading a member from it with value()
  // or converting one with get() then throws, so a missing record fails the test instead of
  // passing unnoticed.
  nlohmann::json LastRecord(const std::string& endpoint) {
    const auto records = service_->Records(endpoint);
    return records.empty() ? nlohmann::json() : records.back();
  }

  // Owned by the fixture and stopped from being shared between tests. A test may assign a new
  // service here; the new one starts before the old one is destroyed.
  std::unique_ptr<MakerService> service_;
};

TEST_F(ApiEndpoints, KnownEventLogRecordIsDecryptedExactly) {
  const auto out = Post(kLogPath, kKnownBody);
  ASSERT_EQ(out.curlCode, 0);
  EXPECT_EQ(out.status, 200) << out.body;
  // The second argument keeps only records of that event. The query for "ins_open" at the end of
  // the test shows that other events are really left out.
  const auto records = service_->Records(kLogPath, "end_ins");
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_TRUE(r["accepted"].get<bool>());
  EXPECT_EQ(r["signature"]["verdict"], "valid");
  EXPECT_EQ(r["signature"]["environment"], "kat");
  // Compares the decrypted text itself, not parsed JSON, so a change in member order or spacing
  // would also fail. The parsed form is checked separately through runTime.
  EXPECT_EQ(r["payload"]["recordText"], kRecord);
  EXPECT_EQ(r["payload"]["record"]["params"]["runTime"], 42);
  EXPECT_EQ(r["payload"]["bodyText"], kKnownBody);
  EXPECT_EQ(r["headers"]["content-type"], "text/plain");
  EXPECT_TRUE(service_->Records(kLogPath, "ins_open").empty());
}

// Each row spoils one thing about an otherwise acceptable request, so the status and reason show
// which check refused it. Reasons are matched as substrings, which leaves the rest of the wording
// free to change.
TEST_F(ApiEndpoints, EventLogRejectsEveryBadInputWithAReason) {
  const std::string good = EncryptedBody(kRecord);
  std::string cipher, error;
  AesCbcEncrypt(kAesKey, kIv, kRecord, &cipher, &error);
  std::string badPadding = std::string(kIv) + cipher;
  // In CBC, one changed bit in the last ciphertext block scrambles that whole plaintext block,
  // including its padding. Key, IV and text are fixed, so the outcome is the same on every run.
  badPadding.back() = static_cast<char>(badPadding.back() ^ 0x01);
  std::string notUtf8;
  // The cipher and padding are correct here, so decryption succeeds and only the check of the
  // decrypted text can refuse it.
  AesCbcEncrypt(kAesKey, kIv, "\xff\xfe{}", &notUtf8, &error);
  auto changedDevice = SignedHeaders(kAppKey);
  // Index 4 ties this case to the order in which SignedHeaders lists its entries. If that order
  // changes, the line replaces a different header.
  changedDevice[4] = "x-zq-device:00-00-00-00-00-01";  // after signing
  SignedValues old;
  old.timestamp = std::time(nullptr) - 3600;
  // Two rows depend on sizes. "Cut inside a block" holds 16 + 20 = 36 bytes, which is no multiple
  // of 16. The 5000 characters over the limit would decode to only 3750 bytes, below 4096, so the
  // 413 shows that the limit applies to the body as sent.
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> headers;
    long status;
    const char* reason;
  } cases[] = {
      {"wrong app key", good, SignedHeaders("other-key"), 401, "no configured app key"},
      {"header changed after signing", good, changedDevice, 401, "no configured app key"},
      {"no signed headers", good, {}, 400, "missing"},
      {"stale timestamp", good, SignedHeaders(kAppKey, old), 401, "outside the window"},
      {"not Base64", "%%%not base64%%%", SignedHeaders(kAppKey), 400, "Base64"},
      {"Base64 with a line break", good.substr(0, 40) + "\n" + good.substr(40),
       SignedHeaders(kAppKey), 400, "Base64"},
      {"only the IV", Base64Encode(kIv), SignedHeaders(kAppKey), 400, "IV followed by whole"},
      {"cut inside a block", Base64Encode(std::string(kIv) + cipher.substr(0, 20)),
       SignedHeaders(kAppKey), 400, "IV followed by whole"},
      {"other IV", EncryptedBody(kRecord, kAesKey, "another-16-bytes"), SignedHeaders(kAppKey),
       400, "event-log IV"},
      {"other AES key", EncryptedBody(kRecord, std::string(32, 'x')), SignedHeaders(kAppKey), 400,
       "decrypt"},
      {"bad padding", Base64Encode(badPadding), SignedHeaders(kAppKey), 400, "padding"},
      {"not UTF-8", Base64Encode(std::string(kIv) + notUtf8), SignedHeaders(kAppKey), 400,
       "UTF-8"},
      {"not JSON", EncryptedBody("end_ins"), SignedHeaders(kAppKey), 400, "JSON object"},
      {"JSON array", EncryptedBody("[1,2]"), SignedHeaders(kAppKey), 400, "JSON object"},
      {"empty body", "", SignedHeaders(kAppKey), 400, "IV followed by whole"},
      {"over the size limit", std::string(5000, 'A'), SignedHeaders(kAppKey), 413, "limit"},
  };
  for (const auto& c : cases) {
    const auto out = Post(kLogPath, c.body, c.headers);
    ASSERT_EQ(out.curlCode, 0) << c.name;
    EXPECT_EQ(out.status, c.status) << c.name << ": " << out.body;
    // With the last argument false, a body that is not JSON gives a discarded value instead of a
    // parse exception.
    const auto answer = nlohmann::json::parse(out.body, nullptr, false);
    EXPECT_EQ(answer.value("status", 0), c.status) << c.name;
    const auto r = LastRecord(kLogPath);
    // The default is true, so a record that lacks "accepted" fails here rather than counting as
    // refused.
    EXPECT_FALSE(r.value("accepted", true)) << c.name;
    EXPECT_NE(r.value("reason", std::string()).find(c.reason), std::string::npos)
        << c.name << ": " << r.value("reason", std::string());
    // The client is told the same reason that the record keeps.
    EXPECT_EQ(answer.value("message", std::string()), r.value("reason", std::string())) << c.name;
  }
  // One record per request, including those refused for missing headers or for their size.
  EXPECT_EQ(service_->Records(kLogPath).size(), std::size(cases));
}

// One accepted and one refused request are made first, so both kinds of record are searched. The
// environment name "kat" may appear in the text, since it contains neither key.
TEST_F(ApiEndpoints, RecordsNeverHoldTheKeys) {
  Post(kLogPath, kKnownBody);
  Post(kLogPath, kKnownBody, SignedHeaders("other-key"));
  std::string status;
  ASSERT_TRUE(service_->Control("status", {}, &status));
  for (const std::string& text : {nlohmann::json(service_->Records()).dump(), status}) {
    EXPECT_EQ(text.find(kAppKey), std::string::npos);
    EXPECT_EQ(text.find(kAesKey), std::string::npos);
  }
}

TEST_F(ApiEndpoints, DeploymentKeysAreAcceptedWithoutConfigKeys) {
  // Replaces the fixture's service with one started without a scenario, so no keys come from a
  // configuration.
  service_ = MakerService::Start();
  ASSERT_TRUE(service_);
  // The keys the build was configured with, as the installer gets them.
  namespace deployment = zarvek::installer::deployment;
  const struct {
    const char* env;
    const deployment::EnvironmentSettings& settings;
  } environments[] = {{"prod", deployment::kProdEnvironment},
                      {"test", deployment::kTestEnvironment}};
  for (const auto& [env, settings] : environments) {
    // The IV is built with an explicit length of 16, so it does not depend on a terminating NUL.
    // Each environment encrypts with its own AES key but shares this IV.
    const auto out = Post(kLogPath,
                          EncryptedBody(R"({"event":"ins_open"})", settings.aesKey,
                                        std::string(deployment::kEventLogIv, 16)),
                          SignedHeaders(settings.appKey));
    EXPECT_EQ(out.status, 200) << env << ": " << out.body;
    const auto r = LastRecord(kLogPath);
    // Names the key pair that matched, which shows that the two sets of keys are told apart and
    // not merely both accepted.
    EXPECT_EQ(r["signature"]["environment"], env);
    EXPECT_EQ(r["payload"]["recordText"], R"({"event":"ins_open"})");
  }
}

TEST_F(ApiEndpoints, ConfigKeysOfAnyLengthAndSkewControl) {
  nlohmann::json config = BaseConfig();
  // These entries have no AES key, which is enough because install records are sent as plain JSON.
  // The empty app key is configured on purpose: it counts as a key like the others.
  config["keys"] = {{"short", {{"appKey", "k"}}}, {"empty", {{"appKey", ""}}},
                    {"long", {{"appKey", std::string(100, 'L')}}}};
  ASSERT_TRUE(service_->Control("config", config));
  for (const std::string& key : std::vector<std::string>{"k", "", std::string(100, 'L')}) {
    const auto out = Post(kInstallPath, "{}", SignedHeaders(key));
    EXPECT_EQ(out.status, 200) << key.size() << ": " << out.body;
  }
  SignedValues old;
  old.timestamp = std::time(nullptr) - 1000;
  // An age of 1000 seconds is refused at first. After the control call allows 2000, the very same
  // timestamp passes.
  EXPECT_EQ(Post(kInstallPath, "{}", SignedHeaders("k", old)).status, 401);
  ASSERT_TRUE(service_->Control("skew", {{"seconds", 2000}}));
  EXPECT_EQ(Post(kInstallPath, "{}", SignedHeaders("k", old)).status, 200);
  // The service reads its clock a moment after the request was signed.
  const auto skew = LastRecord(kInstallPath)["signature"]["skewSeconds"].get<std::int64_t>();
  EXPECT_TRUE(skew == -1000 || skew == -1001) << skew;
}

TEST_F(ApiEndpoints, InstallRecordIsStoredAsSent) {
  // The escaped quotes in "comment" would come out differently if the service stored anything but
  // the original text. The status is the string "1", not a number.
  const std::string body =
      "{\"comment\":\"Install \\\"ok\\\"\",\"name\":\"mac-mini\",\"slug\":\"3C-22-FB-01-A2-7D\","
      "\"status\":\"1\",\"system_info\":\"macOS 14.5.0\",\"type\":\"mac\"}";
  auto out = Post(kInstallPath, body);
  EXPECT_EQ(out.status, 200) << out.body;
  auto r = LastRecord(kInstallPath);
  EXPECT_EQ(r["payload"]["recordText"], body);
  EXPECT_EQ(r["payload"]["record"]["status"], "1");

  // The last body is valid JSON after its leading spaces, but its 3002 bytes exceed the 2048
  // allowed, so it gets 413 and not 400.
  const struct {
    std::string body;
    long status;
  } bad[] = {{"{\"comment\":", 400}, {"[]", 400}, {"", 400}, {"\xff{}", 400},
             {std::string(3000, ' ') + "{}", 413}};
  for (const auto& c : bad) {
    out = Post(kInstallPath, c.body);
    EXPECT_EQ(out.status, c.status) << c.body.substr(0, 20);
    EXPECT_FALSE(LastRecord(kInstallPath)["accepted"].get<bool>());
  }
}

// "reportDelayMs": each report endpoint answers (and stores the request)
// only after the delay; the version query is not held by it. Out of range
// or not a number, the scenario is refused and the old one stays.
TEST_F(ApiEndpoints, ReportDelayHoldsEveryReportEndpointOnly) {
  constexpr int kDelayMs = 600;
  nlohmann::json config = BaseConfig();
  config["reportDelayMs"] = kDelayMs;
  config["releases"] = nlohmann::json::array({{{"number", "1.0.0"}}});
  ASSERT_TRUE(service_->Control("config", config));
  const auto elapsedMs = [](const std::function<void()>& request) {
    const auto start = std::chrono::steady_clock::now();
    request();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - start)
        .count();
  };
  for (const char* path : {kLogPath, kInstallPath, kUploadPath}) {
    SCOPED_TRACE(path);
    EXPECT_GE(elapsedMs([&] { Post(path, "{}"); }), kDelayMs);
    EXPECT_FALSE(LastRecord(path).is_null()) << "the held request was not stored";
  }
  EXPECT_LT(elapsedMs([&] {
              EXPECT_EQ(GetVersion("application=zarvek&channel=official&client_type=mac").status,
                        200);
            }),
            kDelayMs);

  for (const nlohmann::json& bad : {nlohmann::json(-1), nlohmann::json(600001),
                                    nlohmann::json("soon")}) {
    SCOPED_TRACE(bad.dump());
    nlohmann::json refused = BaseConfig();
    refused["reportDelayMs"] = bad;
    std::string answer;
    EXPECT_FALSE(service_->Control("config", refused, &answer));
  }
  std::string status;
  ASSERT_TRUE(service_->Control("status", {}, &status));
  EXPECT_EQ(nlohmann::json::parse(status)["scenario"].value("reportDelayMs", -1), kDelayMs)
      << status;
}

TEST_F(ApiEndpoints, UploadStoresThePartNamedFile) {
  const std::string path = service_->stateDir() + "/insDowCurlDebug_1700000000_2.txt";
  const std::string text = "* Trying 127.0.0.1:443...\n< HTTP/1.1 404 Not Found\n";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // request reads the file.
  std::ofstream(path) << text;
  RequestOptions options;
  options.method = "POST";
  options.url = service_->httpsBase() + kUploadPath;
  options.caFile = service_->caFile();
  options.headers = SignedHeaders(kAppKey);
  options.uploadFile = path;
  auto out = Perform(options);
  EXPECT_EQ(out.status, 200) << out.body;
  // The file name is recorded without its directory. Size, text, digest and Base64 are all checked
  // against the same original text.
  const auto file = LastRecord(kUploadPath)["payload"]["file"];
  EXPECT_EQ(file["name"], "file");
  EXPECT_EQ(file["fileName"], "insDowCurlDebug_1700000000_2.txt");
  EXPECT_EQ(file["size"], text.size());
  EXPECT_EQ(file["text"], text);
  EXPECT_EQ(file["sha256"], Sha256Hex(text));
  EXPECT_EQ(file["base64"], Base64Encode(text));

  // Only the part's name changes, so the refusal must come from the name. The reason has to quote
  // the expected one.
  options.uploadPartName = "log";
  out = Perform(options);
  EXPECT_EQ(out.status, 400);
  EXPECT_NE(LastRecord(kUploadPath)["reason"].get<std::string>().find("\"file\""),
            std::string::npos);

  // Without an upload file the same options send an ordinary body, which is not multipart and is
  // refused for that.
  options.uploadFile.clear();
  options.body = "file=plain";
  out = Perform(options);
  EXPECT_EQ(out.status, 400);
  EXPECT_NE(LastRecord(kUploadPath)["reason"].get<std::string>().find("multipart"),
            std::string::npos);

  std::ofstream(path) << std::string(70000, 'x');
  // The accepted part name is restored so that the size, 70000 bytes against 65536, is the only
  // thing left to refuse.
  options.uploadPartName = "file";
  options.uploadFile = path;
  out = Perform(options);
  EXPECT_EQ(out.status, 413);
}

// One configured behaviour and the answer expected for it. A row sets either body or check: when
// body is null, check must hold a function, because the test calls it without looking.
struct VersionCase {
  const char* mode;
  nlohmann::json release;  // merged into {"channel": mode, "mode": mode}
  long httpStatus;
  const char* body;        // exact body, or nullptr to check `check`
  std::function<void(const nlohmann::json&, const std::string& base)> check;
};

TEST_F(ApiEndpoints, VersionAnswersEveryConfiguredBehaviour) {
  const std::string package = zarvek::testing::TestBytes(4096);
  service_->AddPackage("Zarvek-2.3.1.zip", package);
  const std::string md5 = Md5Hex(package);
  // The second "ok" row overrides the channel with "data" and gives the answer's data directly;
  // its "${base}" must come back as the service's own HTTPS base. Rows with an exact body cover
  // answers that may not be JSON at all.
  const std::vector<VersionCase> cases = {
      {"ok", {{"package", "Zarvek-2.3.1.zip"}, {"number", "2.3.1"}}, 200, nullptr,
       [&](const nlohmann::json& j, const std::string& base) {
         EXPECT_EQ(j["status"], 200);
         EXPECT_EQ(j["data"]["full_download_link"], base + "/dl/Zarvek-2.3.1.zip");
         EXPECT_EQ(j["data"]["hash"], md5);
         EXPECT_EQ(j["data"]["number"], "2.3.1");
       }},
      {"ok", {{"channel", "data"}, {"data", {{"download_link", "${base}/dl/x"}, {"number", 7}}}},
       200, nullptr,
       [](const nlohmann::json& j, const std::string& base) {
         EXPECT_EQ(j["data"]["download_link"], base + "/dl/x");
         EXPECT_EQ(j["data"]["number"], 7);
       }},
      {"error_status", {{"status", 0}, {"message", "maintenance"}}, 200, nullptr,
       [](const nlohmann::json& j, const std::string&) {
         EXPECT_EQ(j["status"], 0);
         EXPECT_EQ(j["message"], "maintenance");
       }},
      {"status_string", {{"data", {{"download_link", "https://x/p"}}}}, 200, nullptr,
       [](const nlohmann::json& j, const std::string&) { EXPECT_EQ(j["status"], "200"); }},
      {"missing_data", {}, 200, nullptr,
       [](const nlohmann::json& j, const std::string&) { EXPECT_FALSE(j.contains("data")); }},
      {"empty_body", {}, 200, "", nullptr},
      {"invalid_json", {{"body", "{\"status\":"}}, 200, "{\"status\":", nullptr},
      {"http_error", {{"httpStatus", 503}}, 503, nullptr,
       [](const nlohmann::json& j, const std::string&) { EXPECT_EQ(j["status"], 503); }},
      {"raw", {{"body", "[1,2,3]"}, {"httpStatus", 202}}, 202, "[1,2,3]", nullptr},
  };
  for (const auto& c : cases) {
    nlohmann::json release = {{"channel", c.mode}, {"mode", c.mode}};
    // A row written as {} holds JSON null, not an empty object, and update() would throw on it.
    if (c.release.is_object()) release.update(c.release);
    ASSERT_TRUE(service_->Control("release", release)) << c.mode;
    SignedValues values;
    // Taken from the merged release because a row may override the channel. The query and the
    // signed headers must then both name that channel.
    values.channel = release["channel"];
    const auto out = GetVersion("application=zarvek&channel=" + values.channel + "&client_type=mac",
                                SignedHeaders(kAppKey, values));
    ASSERT_EQ(out.curlCode, 0) << c.mode;
    EXPECT_EQ(out.status, c.httpStatus) << c.mode;
    if (c.body) {
      EXPECT_EQ(out.body, c.body) << c.mode;
    } else {
      // Parsing without exceptions lets the assertion below report the mode and the body instead
      // of ending the test with a parse error.
      const auto j = nlohmann::json::parse(out.body, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << c.mode << ": " << out.body;
      c.check(j, service_->httpsBase());
    }
    const auto r = LastRecord("/api/v1/version/latest");
    EXPECT_EQ(r["payload"]["mode"], c.mode);
    EXPECT_EQ(r["payload"]["channel"], values.channel);
  }
}

TEST_F(ApiEndpoints, VersionRedirectIsFollowedAndCheckedAgain) {
  // The release names no channel, yet it answers the request for "official" below.
  ASSERT_TRUE(service_->Control(
      "release", {{"mode", "redirect"}, {"data", {{"download_link", "https://x/p.zip"}}}}));
  RequestOptions options;
  options.url = service_->httpsBase() + "/api/v1/version/latest?application=zarvek&channel=official&client_type=mac";
  options.caFile = service_->caFile();
  options.headers = SignedHeaders(kAppKey);
  // The client follows the redirect itself and sends the same signed headers again, which is why
  // the second record can also hold a valid signature.
  options.follow = true;
  const auto out = Perform(options);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.redirects, 1);
  EXPECT_EQ(nlohmann::json::parse(out.body)["data"]["download_link"], "https://x/p.zip");
  const auto records = service_->Records();
  // Both hops are recorded, in order: first the 302, then the request to the redirected endpoint.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["status"], 302);
  EXPECT_EQ(records[1]["endpoint"], "/api/v1/version/redirected");
  EXPECT_EQ(records[1]["signature"]["verdict"], "valid");
}

// The package's digests in the answer's data: MD5 and SHA-256 of its bytes
// unless the release switches the SHA-256 off or data gives a value. The
// package spans several of the service's read pieces and ends inside one.
TEST_F(ApiEndpoints, VersionDataCarriesThePackageDigests) {
  // The size is 197608 bytes: three times 65536 and 1000 more. The file is added once and stays
  // available while the scenario is replaced for each row.
  const std::string package = zarvek::testing::TestBytes(3 * 65536 + 1000, 5);
  service_->AddPackage("Zarvek.zip", package);
  const std::string md5 = Md5Hex(package);
  const std::string sha256 = OpenSslSha256Hex(package);
  // JSON null stands for a member that must not be there. It is also the fallback passed to
  // value() below, so a missing member compares equal to it.
  const nlohmann::json absent;
  // A value given in data wins over the computed one, even with the SHA-256 switched off. Each
  // digest is handled apart: giving "hash" leaves "sha256" computed. A package that does not exist
  // still gets status 200, without digests.
  const struct {
    const char* name;
    nlohmann::json release;  // merged into {"package": "Zarvek.zip"}
    nlohmann::json hash;     // expected "hash"; null: absent
    nlohmann::json sha256;   // expected "sha256"; null: absent
  } cases[] = {
      {"both by default", nlohmann::json::object(), md5, sha256},
      {"sha256 switched on", {{"sha256", true}}, md5, sha256},
      {"sha256 switched off", {{"sha256", false}}, md5, absent},
      {"given sha256 kept", {{"data", {{"sha256", "given"}}}}, md5, "given"},
      {"given sha256 kept with the switch off",
       {{"sha256", false}, {"data", {{"sha256", "given"}}}}, md5, "given"},
      {"given hash kept, sha256 computed", {{"data", {{"hash", "given"}}}}, "given", sha256},
      {"no such package file", {{"package", "missing.zip"}}, absent, absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json release = {{"package", "Zarvek.zip"}};
    // update() replaces whole top-level members, so the "missing.zip" row takes the place of the
    // default package.
    release.update(c.release);
    // Replacing the scenario leaves no release of the previous row that could answer this request.
    ASSERT_TRUE(ServeOnly(release));
    const auto out = GetVersion("application=zarvek&channel=official&client_type=mac");
    ASSERT_EQ(out.status, 200) << out.body;
    const auto answer = nlohmann::json::parse(out.body, nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer.contains("data")) << out.body;
    const std::pair<const char*, nlohmann::json> expected[] = {{"hash", c.hash},
                                                               {"sha256", c.sha256}};
    for (const auto& [member, value] : expected) {
      EXPECT_EQ(answer["data"].value(member, absent), value) << member;
    }
  }
}

// A redirect to an absolute location on the other listener is followed there
// and answered like "ok", the signature checked again by that listener.
TEST_F(ApiEndpoints, VersionRedirectCrossesListeners) {
  const std::string query = "?application=zarvek&channel=official&client_type=mac";
  const struct {
    const char* name;
    std::string from;  // base of the first request
    std::string to;    // base of the location
    const char* toListener;
  } cases[] = {
      {"HTTPS to plain HTTP", service_->httpsBase(), service_->httpBase(), "http"},
      {"plain HTTP to HTTPS", service_->httpBase(), service_->httpsBase(), "https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rows use the same service, so the records of the first must go before the second can
    // expect exactly two.
    ASSERT_TRUE(service_->Control("clear-records", {}));
    // The location repeats the query, because a client does not carry the original query over to a
    // redirect's absolute location.
    const std::string location = c.to + "/api/v1/version/redirected" + query;
    ASSERT_TRUE(ServeOnly({{"mode", "redirect"},
                           {"location", location},
                           {"data", {{"download_link", "https://x/p.zip"}}}}));
    RequestOptions options;
    options.url = c.from + "/api/v1/version/latest" + query;
    // Needed in both rows, since one of the two hops is HTTPS each time.
    options.caFile = service_->caFile();
    options.headers = SignedHeaders(kAppKey);
    options.follow = true;
    const auto out = Perform(options);
    EXPECT_EQ(out.status, 200) << out.body;
    EXPECT_EQ(out.redirects, 1);
    const auto answer = nlohmann::json::parse(out.body, nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer.contains("data")) << out.body;
    EXPECT_EQ(answer["data"].value("download_link", ""), "https://x/p.zip");
    const auto records = service_->Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["status"], 302);
    EXPECT_EQ(records[0]["payload"]["location"], location);
    // The listener shows that the second hop really crossed over; the endpoint alone would look
    // the same on either one.
    EXPECT_EQ(records[1]["listener"], c.toListener);
    EXPECT_EQ(records[1]["endpoint"], "/api/v1/version/redirected");
    EXPECT_EQ(records[1]["signature"]["verdict"], "valid");
  }
}

TEST_F(ApiEndpoints, VersionRecordsTheRawQueryAndRejectsBadSignatures) {
  ASSERT_TRUE(service_->Control("release", {{"application", "zarvek app"}}));
  SignedValues values;
  // The signed value has a real space while the query has %20. The valid answer shows that the two
  // forms agree once the query is decoded.
  values.application = "zarvek app";
  const std::string query = "application=zarvek%20app&channel=official&client_type=mac";
  auto out = GetVersion(query, SignedHeaders(kAppKey, values));
  EXPECT_EQ(out.status, 200) << out.body;
  auto r = LastRecord("/api/v1/version/latest");
  // The record keeps both forms: the query exactly as sent, and the application decoded in the
  // payload.
  EXPECT_EQ(r["query"], query);
  EXPECT_EQ(r["payload"]["application"], "zarvek app");
  EXPECT_EQ(r["headers"]["accept"], "application/json");

  out = GetVersion(query, SignedHeaders("wrong", values));
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(LastRecord("/api/v1/version/latest")["signature"]["verdict"], "mismatch");

  // This request is signed with the right key, so it gets past the signature check and fails only
  // because no release serves that application.
  out = GetVersion("application=other&channel=official&client_type=mac");
  EXPECT_EQ(out.status, 404);
  EXPECT_NE(LastRecord("/api/v1/version/latest")["reason"].get<std::string>().find("no release"),
            std::string::npos);
}

// The first three requests carry no signed headers, and still get 404 or 405 rather than a
// signature error. All four must leave a record.
TEST_F(ApiEndpoints, UnknownEndpointsAndMethodsAreRecorded) {
  RequestOptions options;
  options.url = service_->httpsBase() + "/api/v9/nothing?x=1";
  options.caFile = service_->caFile();
  EXPECT_EQ(Perform(options).status, 404);
  // The path exists but takes POST, so a request without that method gets 405 and not 404.
  options.url = service_->httpsBase() + kLogPath;
  EXPECT_EQ(Perform(options).status, 405);
  options.url = service_->httpsBase() + "/%FF%FE?q=%C0";  // not UTF-8 once decoded
  EXPECT_EQ(Perform(options).status, 404);
  EXPECT_EQ(GetVersion("application=%FF&channel=official&client_type=mac").status, 404);
  const auto records = service_->Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["endpoint"], "/api/v9/nothing");
  EXPECT_EQ(records[0]["query"], "x=1");
  EXPECT_FALSE(records[1]["accepted"].get<bool>());
  EXPECT_EQ(records[2]["query"], "q=%C0");
  // The decoded byte FF is not valid UTF-8 and becomes U+FFFD, since JSON text could not hold it.
  // The raw query in the record before it keeps its %C0 unchanged.
  EXPECT_EQ(records[3]["payload"]["application"], "\xEF\xBF\xBD");  // U+FFFD
}

TEST_F(ApiEndpoints, BadControlBodiesAreRefused) {
  std::string answer;
  // A number where a string is expected. The calls below try further wrong types, a negative
  // delay, an unknown command, and a location whose line break would start another response
  // header.
  EXPECT_FALSE(service_->Control("records", {{"endpoint", 5}}, &answer));
  EXPECT_NE(answer.find("bad control body"), std::string::npos) << answer;
  EXPECT_FALSE(service_->Control("release", {{"httpStatus", "500"}}, &answer));
  EXPECT_FALSE(service_->Control("release", {{"delayMs", -1}}, &answer));
  EXPECT_FALSE(service_->Control("release", {{"sha256", "no"}}, &answer));
  EXPECT_FALSE(service_->Control("release", {{"location", "/a\r\nSet-Cookie: b"}}, &answer));
  EXPECT_FALSE(service_->Control("skew", {{"seconds", "10"}}, &answer));
  EXPECT_FALSE(service_->Control("no-such-thing", {}, &answer));
  // A well-formed request at the end shows that the refusals left the service able to answer.
  EXPECT_TRUE(service_->Control("status", {}, &answer));
}

// Control requests are served by the plain HTTP listener only; on the HTTPS
// listener they are unknown endpoints, recorded and without effect.
TEST_F(ApiEndpoints, ControlIsOnThePlainHttpListenerOnly) {
  RequestOptions options;
  options.method = "POST";
  options.url = service_->httpsBase() + "/control/release";
  options.caFile = service_->caFile();
  options.headers = {"Content-Type: application/json"};
  // Had this taken effect, a release with this mode would be in the scenario. The status read
  // below over the control channel must still list none.
  options.body = R"({"mode":"http_error"})";
  EXPECT_EQ(Perform(options).status, 404);
  std::string status;
  ASSERT_TRUE(service_->Control("status", {}, &status));
  EXPECT_EQ(nlohmann::json::parse(status)["scenario"]["releases"], nlohmann::json::array());
  const auto records = service_->Records("/control/release");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["listener"], "https");
}

TEST_F(ApiEndpoints, WaitForRecordsSeesBackgroundPosts) {
  std::vector<std::thread> posts;
  for (int i = 0; i < 4; ++i) {
    posts.emplace_back([this] {
      // The delay makes it likely that WaitForRecords is already waiting when the posts arrive, so
      // it has to notice new records and not just read old ones.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      Post(kLogPath, kKnownBody);
    });
  }
  const auto records = service_->WaitForRecords(kLogPath, 4, 10000);
  // The threads use this fixture and its service, so they must end before the test does.
  // Destroying a thread that was not joined would also terminate the process.
  for (auto& t : posts) t.join();
  EXPECT_EQ(records.size(), 4u);
}

TEST_F(ApiEndpoints, DumpPrintsRecordsAsJsonLines) {
  // Two records are made, but only this one matches both filters below; the install record is on
  // another endpoint.
  Post(kLogPath, kKnownBody);
  Post(kInstallPath, "{}");
  // The dump runs as a separate process and finds the records through the state directory of the
  // service that is still running.
  const zarvek::testing::BoundedRun dump = zarvek::testing::RunBounded(
      {std::string(ZARVEK_BINARY_DIR) + "/service/zarvek-maker-service", "dump", "--state-dir",
       service_->stateDir(), "--endpoint", kLogPath, "--event", "end_ins"});
  ASSERT_TRUE(dump.finished) << dump.errors;
  EXPECT_EQ(dump.exitCode, 0) << dump.errors;
  const std::string& output = dump.output;
  // Each record is one line, so a single newline means a single record, and the whole output can
  // be parsed as one JSON value.
  ASSERT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  const auto line = nlohmann::json::parse(output);
  EXPECT_EQ(line["payload"]["recordText"], kRecord);
}

}  // namespace
}  // namespace zarvek::service
