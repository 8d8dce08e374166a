/*
 * Runs NetworkReporter against a local HTTPS service that stores the requests it gets, then
 * compares the stored text exactly with text built by the helpers here. Fixture tests start a
 * service of their own, pass its address through config_ and read the requests back per endpoint.
 * test::gClockSeconds is a shared clock that tests set by hand to get exact run and download
 * times, so a test moves it only while no background post is under way. The last two tests use no
 * service: one host stays silent, the other refuses connections.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/tovra_api_auth.h"
#include "maker_service.h"
#include "report/network_reporter.h"
#include "refusing_port.h"
#include "reporter_test_support.h"
#include "temp_dir.h"

namespace zarvek::installer {
namespace {

using nlohmann::json;
using testing::MakerService;
using zarvek::testing::ReadFile;
using zarvek::testing::TempDir;
using zarvek::testing::WriteFile;

constexpr const char* kLogPath = "/api/v2/device/log";
constexpr const char* kInstallPath = "/api/v1/device/install";
constexpr const char* kUploadPath = "/api/v1/upload/report";
// The JSON string of the system text on Linux.
const std::string kSystem = "\"macOS 0.0.0\"";

// Joined by hand because the tests check key order and spacing too. params goes in as it stands,
// so it must already be JSON text.
std::string EventRecord(const std::string& event, const std::string& params) {
  return "{\"slug\":\"" + TovraApiAuth::DeviceSlug() + "\",\"application\":\"zarvek_mac\"," +
         "\"event\":\"" + event + "\",\"params\":" + params + "}";
}

std::string EventName(NetLogType type) {
  // Indexed by the enumerator's value, so the order has to follow NetLogType, and a type outside 0
  // to 4 must not get here.
  const char* const kNames[] = {"ins_open", "ins_quit", "start_ins", "end_ins", "set_language"};
  return kNames[static_cast<int>(type)];
}

std::string RecordText(const json& stored) {
  return stored.at("payload").value("recordText", std::string("<no record text>"));
}

std::string HostName() {
  // The last byte stays zero, since gethostname may leave a name it had to cut without a
  // terminator.
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

class ReporterServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = MakerService::Start();
    // A fatal failure here keeps the test body from running, so the tests can use service_ without
    // a check of their own.
    ASSERT_NE(service_, nullptr);
    test::gClockSeconds = 0;
    test::UseServiceTrust(service_->caFile());
    config_ = test::TestConfig(service_->httpsBase());
  }

  void TearDown() override {
    // Posts still under way may need the clock and the service, so they are waited for before the
    // clock is reset and before service_ is destroyed with the fixture.
    EXPECT_TRUE(test::WaitForBackgroundPosts(std::chrono::seconds(30)));
    test::gClockSeconds = 0;
    platform::SetRuntimeSettings({});
  }

  // Every stored request of the endpoint, expected accepted with a valid
  // signature; returns the record texts.
  std::vector<std::string> AcceptedTexts(const std::string& endpoint, std::size_t count) {
    std::vector<std::string> texts;
    for (const json& stored : service_->WaitForRecords(endpoint, count)) {
      EXPECT_EQ(stored.value("status", 0), 200) << stored.dump();
      EXPECT_EQ(stored.at("signature").value("verdict", ""), "valid") << stored.dump();
      texts.push_back(RecordText(stored));
    }
    return texts;
  }

  std::unique_ptr<MakerService> service_;
  InstallerConfig config_;
};

TEST_F(ReporterServiceTest, EachEventArrivesWithItsRecordTextAndHeaders) {
  struct Case {
    NetLogType type;
    std::string event;
    std::string params;
    std::string expectedParams;
  };
  const std::string language = R"({"country":"US","sysLanguage":"en","appLanguage":"en"})";
  // EndIns has to stay ahead of StartIns: one reporter serves the whole table, and after a start
  // the end record would also carry runTime.
  const Case cases[] = {
      {NetLogType::InsOpen, "ins_open", "{}", "{\"system\":" + kSystem + "}"},
      {NetLogType::SetLanguage, "set_language", language,
       language.substr(0, language.size() - 1) + ",\"system\":" + kSystem + "}"},
      {NetLogType::EndIns, "end_ins", "{\"state\":true}",
       "{\"state\":true,\"system\":" + kSystem + "}"},
      {NetLogType::InsQuit, "ins_quit", "{}", "{\"system\":" + kSystem + "}"},
      {NetLogType::StartIns, "start_ins", "{}", "{\"system\":" + kSystem + "}"},
  };
  NetworkReporter reporter(config_);
  std::size_t sent = 0;
  for (const Case& c : cases) {
    // A synchronous send is over when the call returns, and the next one has not begun, which
    // makes stored.back() this case's record.
    reporter.ReportLog(c.type, c.params, true);
    const auto stored = service_->WaitForRecords(kLogPath, ++sent);
    ASSERT_EQ(stored.size(), sent) << c.event;
    const json& last = stored.back();
    EXPECT_EQ(RecordText(last), EventRecord(c.event, c.expectedParams)) << c.event;
    EXPECT_EQ(last.value("status", 0), 200) << last.dump();
    EXPECT_EQ(last.at("signature").value("verdict", ""), "valid") << c.event;
    const json& headers = last.at("headers");
    EXPECT_EQ(headers.value("content-type", ""), "text/plain") << c.event;
    EXPECT_EQ(headers.value("accept", ""), "application/json") << c.event;
    EXPECT_EQ(headers.value("user-agent", ""), "ZarvekInstaller/1.0") << c.event;
    EXPECT_EQ(headers.value("x-zq-version", ""), "2.3.1") << c.event;
  }

  // A value outside the enumeration has no event name.
  reporter.ReportLog(static_cast<NetLogType>(5), "{}", true);
  reporter.ReportLog(static_cast<NetLogType>(-1), "{}", false);
  // The two checks belong together: a record sent by mistake would either still be running in the
  // background or already be in the count.
  EXPECT_EQ(RunningBackgroundPosts(), 0);
  EXPECT_EQ(service_->Records(kLogPath).size(), sent);
}

TEST_F(ReporterServiceTest, ComposesParamsWithSystemAndTimes) {
  // Times are seconds after t0; t0 lies a minute back so that every signed
  // timestamp stays within the service's window.
  struct Case {
    std::string label;
    NetLogType type;
    std::string params;
    std::optional<int> startAt;        // "start_ins" sent at this time
    std::optional<int> downloadEndAt;  // MarkDownloadEnded called at this time
    int sendAt;
    std::string expectedParams;
  };
  const std::string s = "\"system\":" + kSystem;
  // Members the caller gave come first, unchanged, then system, runTime and downloadTime; with no
  // members, runTime goes ahead of system. Text that is not an object counts as an empty one, so
  // "[1,2]" gives only system. Both times count from the start: a start at 0, a download end at 30
  // and a send at 42 give 42 and 30. With the clock set back, a start at 10 and a send at 3 give 3
  // - 10 = -7, while the download time, 4 - 10, is held at 0.
  const Case cases[] = {
      {"empty object", NetLogType::InsOpen, "{}", {}, {}, 0, "{" + s + "}"},
      {"empty text", NetLogType::InsOpen, "", {}, {}, 0, "{" + s + "}"},
      {"object", NetLogType::SetLanguage, R"({"a":1,"b":"x"})", {}, {}, 0,
       R"({"a":1,"b":"x",)" + s + "}"},
      {"array", NetLogType::SetLanguage, "[1,2]", {}, {}, 0, "{" + s + "}"},
      {"bare word", NetLogType::InsQuit, "null", {}, {}, 0, "{" + s + "}"},
      // An object of white space is empty too: "{ ,...}" would not be JSON.
      {"object of a space", NetLogType::InsOpen, "{ }", {}, {}, 0, "{" + s + "}"},
      {"object of white space", NetLogType::SetLanguage, " {\t\r\n } ", {}, {}, 0, "{" + s + "}"},
      {"object of white space at the end", NetLogType::EndIns, "{\n}", 0, 30, 42,
       R"({"runTime":42,)" + s + R"(,"downloadTime":30})"},
      {"white space around members", NetLogType::SetLanguage, R"({ "a" : 1 })", {}, {}, 0,
       R"({ "a" : 1 ,)" + s + "}"},
      {"end after start and download", NetLogType::EndIns, R"({"state":true})", 0, 30, 42,
       R"({"state":true,)" + s + R"(,"runTime":42,"downloadTime":30})"},
      {"empty end after start and download", NetLogType::EndIns, "{}", 0, 30, 42,
       R"({"runTime":42,)" + s + R"(,"downloadTime":30})"},
      {"end after start, no download", NetLogType::EndIns, R"({"state":false})", 0, {}, 42,
       R"({"state":false,)" + s + R"(,"runTime":42})"},
      {"empty end after start, no download", NetLogType::EndIns, "{}", 0, {}, 42,
       R"({"runTime":42,)" + s + "}"},
      {"non-object end after start", NetLogType::EndIns, "[true]", 0, 30, 42,
       R"({"runTime":42,)" + s + R"(,"downloadTime":30})"},
      {"end without start", NetLogType::EndIns, R"({"state":true})", {}, 30, 42,
       R"({"state":true,)" + s + "}"},
      {"download ended with start", NetLogType::EndIns, "{}", 0, 0, 5,
       R"({"runTime":5,)" + s + R"(,"downloadTime":0})"},
      {"clock set back", NetLogType::EndIns, "{}", 10, 4, 3,
       R"({"runTime":-7,)" + s + R"(,"downloadTime":0})"},
  };
  const int64_t t0 = test::RealNowSeconds() - 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The start and download times stay with a reporter, so sharing one would carry them into the
    // next case.
    NetworkReporter reporter(config_);
    // The service keeps the records of earlier cases, so the count is relative. Only startAt
    // raises it: a table row of type StartIns would need one more.
    std::size_t expectedStarts = service_->Records(kLogPath, "start_ins").size();
    if (c.startAt) {
      test::gClockSeconds = t0 + *c.startAt;
      reporter.ReportLog(NetLogType::StartIns, "{}", true);
      ++expectedStarts;
    }
    if (c.downloadEndAt) {
      test::gClockSeconds = t0 + *c.downloadEndAt;
      reporter.MarkDownloadEnded();
    }
    test::gClockSeconds = t0 + c.sendAt;
    // The total expected after the next send. It is read once the optional start_ins has been
    // sent, so stored.back() is the case's own record.
    const std::size_t before = service_->Records(kLogPath).size() + 1;
    reporter.ReportLog(c.type, c.params, true);
    const auto stored = service_->WaitForRecords(kLogPath, before);
    ASSERT_EQ(stored.size(), before);
    // The service answers 400 to a record that is not JSON.
    EXPECT_EQ(stored.back().value("status", 0), 200) << stored.back().dump();
    EXPECT_EQ(stored.back().at("signature").value("verdict", ""), "valid");
    EXPECT_EQ(RecordText(stored.back()), EventRecord(EventName(c.type), c.expectedParams));
    EXPECT_EQ(service_->Records(kLogPath, "start_ins").size(), expectedStarts);
  }
}

// Follows one start through two ends and a restart. The ends at 20 and 25 both count from the
// start at 0 and share the download time 10 - 0 = 10. The start at 30 replaces the first and drops
// the download mark, so the end at 31 has runTime 1 and no downloadTime.
TEST_F(ReporterServiceTest, EndInsReusesTheStartUntilTheNextStartIns) {
  const int64_t t0 = test::RealNowSeconds() - 60;
  NetworkReporter reporter(config_);
  const auto at = [&](int seconds) { test::gClockSeconds = t0 + seconds; };
  at(0);
  reporter.ReportLog(NetLogType::StartIns, "{}", false);
  // This start goes out in the background, so the clock moves on only after the post has ended.
  ASSERT_TRUE(test::WaitForBackgroundPosts(std::chrono::seconds(25)));
  at(10);
  reporter.MarkDownloadEnded();
  at(20);
  reporter.ReportLog(NetLogType::EndIns, "{}", false);  // always synchronous
  at(25);
  reporter.ReportLog(NetLogType::EndIns, "{}", false);
  at(30);
  reporter.ReportLog(NetLogType::StartIns, "{}", true);
  at(31);
  reporter.ReportLog(NetLogType::EndIns, "{}", true);

  const std::string s = "\"system\":" + kSystem;
  const std::vector<std::string> expected = {
      EventRecord("end_ins", R"({"runTime":20,)" + s + R"(,"downloadTime":10})"),
      EventRecord("end_ins", R"({"runTime":25,)" + s + R"(,"downloadTime":10})"),
      EventRecord("end_ins", R"({"runTime":1,)" + s + "}"),
  };
  std::vector<std::string> texts;
  // Records is enough without a wait, because end_ins is sent synchronously even when the last
  // argument is false. The records therefore also stand in the order of the calls.
  for (const json& stored : service_->Records(kLogPath, "end_ins")) texts.push_back(RecordText(stored));
  EXPECT_EQ(texts, expected);
}

// A mark made at 0 does not survive the start at 5: the end at 8 reports 8 - 5 = 3 and leaves
// downloadTime out, rather than giving a negative or zero one.
TEST_F(ReporterServiceTest, MarkDownloadEndedBeforeAnyStartLeavesNoDownloadTime) {
  const int64_t t0 = test::RealNowSeconds() - 60;
  NetworkReporter reporter(config_);
  test::gClockSeconds = t0;
  reporter.MarkDownloadEnded();
  test::gClockSeconds = t0 + 5;
  reporter.ReportLog(NetLogType::StartIns, "{}", true);
  test::gClockSeconds = t0 + 8;
  reporter.ReportLog(NetLogType::EndIns, "{}", true);
  const auto texts = AcceptedTexts(kLogPath, 2);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], EventRecord("end_ins", R"({"runTime":3,"system":)" + kSystem + "}"));
}

TEST_F(ReporterServiceTest, EscapesApplicationCodeInTheRecord) {
  config_.application = "zar\"vek\x01";
  NetworkReporter reporter(config_);
  reporter.ReportLog(NetLogType::InsOpen, "{}", true);
  const auto stored = service_->WaitForRecords(kLogPath, 1);
  ASSERT_EQ(stored.size(), 1u);
  // Spelled out because EventRecord has the usual application code built in.
  EXPECT_EQ(RecordText(stored[0]),
            "{\"slug\":\"" + TovraApiAuth::DeviceSlug() +
                "\",\"application\":\"zar\\\"vek\\u0001\",\"event\":\"ins_open\",\"params\":{" +
                "\"system\":" + kSystem + "}}");
}

TEST_F(ReporterServiceTest, KeysOfAnyLengthButThirtyTwoBytesSendNothing) {
  for (const std::size_t keyBytes : {31u, 33u, 0u}) {
    InstallerConfig config = config_;
    // Padding the key first and cutting it afterwards gives 31 bytes of it, the whole key plus one
    // x, or nothing, so the length is what sets these keys apart from the working one.
    config.aesKey = std::string(config_.aesKey).append(40, 'x').substr(0, keyBytes);
    NetworkReporter reporter(config);
    reporter.ReportLog(NetLogType::InsQuit, "{}", true);
    reporter.ReportLog(NetLogType::EndIns, "{}", false);
    reporter.ReportLog(NetLogType::InsOpen, "{}", false);
    EXPECT_EQ(RunningBackgroundPosts(), 0) << keyBytes << "-byte key";
  }
  // The same reporter with the 32-byte key reaches the service.
  NetworkReporter reporter(config_);
  reporter.ReportLog(NetLogType::InsQuit, "{}", true);
  EXPECT_EQ(AcceptedTexts(kLogPath, 1).size(), 1u);
  // Without an endpoint the count covers the other paths too, so a late record from one of the
  // wrong keys would show here.
  EXPECT_EQ(service_->Records().size(), 1u);
}

TEST_F(ReporterServiceTest, InstallRecordArrivesOncePerReporterAsPlainJson) {
  struct Case {
    int status;
    std::string comment;
    std::string expectedComment;
  };
  // Backslashes are doubled for C++: the expected text holds a backslash and an n where the
  // comment has a line break. Bytes outside ASCII pass through unchanged.
  const Case cases[] = {
      {2, "Install cancel", "Install cancel"},
      {1, "", ""},
      {2, "line\n\"quoted\" C:\\path\t", "line\\n\\\"quoted\\\" C:\\\\path\\t"},
      {2, "Échec: \xe5\xae\x89\xe8\xa3\x85\xe5\xa4\xb1\xe8\xb4\xa5", "Échec: \xe5\xae\x89\xe8\xa3\x85\xe5\xa4\xb1\xe8\xb4\xa5"},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    NetworkReporter reporter(config_);
    reporter.ReportInstall(c.status, c.comment, true);
    // Only the first record of a reporter goes out, whatever the arguments.
    reporter.ReportInstall(1, "second", true);
    reporter.ReportInstall(2, "third", false);
    EXPECT_EQ(RunningBackgroundPosts(), 0);

    const auto stored = service_->WaitForRecords(kInstallPath, ++sent);
    ASSERT_EQ(stored.size(), sent) << c.comment;
    const json& last = stored.back();
    EXPECT_EQ(RecordText(last),
              "{\"comment\":\"" + c.expectedComment + "\",\"name\":\"" + HostName() +
                  "\",\"slug\":\"" + TovraApiAuth::DeviceSlug() + "\",\"status\":\"" +
                  std::to_string(c.status) + "\",\"system_info\":" + kSystem +
                  ",\"type\":\"mac\"}");
    EXPECT_EQ(last.value("status", 0), 200) << last.dump();
    EXPECT_EQ(last.at("signature").value("verdict", ""), "valid");
    EXPECT_EQ(last.at("headers").value("content-type", ""), "application/json");
    EXPECT_EQ(last.at("headers").value("accept", ""), "application/json");
  }
  EXPECT_EQ(service_->Records(kInstallPath).size(), sent);
}

// The flag false asks for a background send, but an install record ignores it: no post is running
// once the call is back, and the record still arrives.
TEST_F(ReporterServiceTest, InstallRecordIsSentOnTheCallingThread) {
  NetworkReporter reporter(config_);
  reporter.ReportInstall(2, "Install cancel", false);
  EXPECT_EQ(RunningBackgroundPosts(), 0);
  EXPECT_EQ(AcceptedTexts(kInstallPath, 1).size(), 1u);
}

TEST_F(ReporterServiceTest, UploadArrivesWithTheFilesBytesAndPrintsNothing) {
  TempDir folder;
  // Line endings, varied bytes and a zero byte would reveal text handling on the way. The explicit
  // length 4 keeps the last piece whole, as a C string would end at its leading zero.
  const std::string bytes =
      "* Trying 127.0.0.1:443...\r\n" + testing::TestBytes(200000, 7) + std::string("\0end", 4);
  const std::string path = folder / "download_debug_2.log";
  WriteFile(path, bytes);

  NetworkReporter reporter(config_);
  ::testing::internal::CaptureStdout();
  reporter.UploadDebugReport(path);
  // libcurl writes a response body to standard output unless told otherwise, so the capture has to
  // stay empty although the service answers.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  const auto stored = service_->WaitForRecords(kUploadPath, 1);
  ASSERT_EQ(stored.size(), 1u);
  const json& upload = stored[0];
  EXPECT_EQ(upload.value("status", 0), 200) << upload.dump();
  EXPECT_EQ(upload.at("signature").value("verdict", ""), "valid");
  EXPECT_EQ(upload.at("headers").value("accept", ""), "application/json");
  EXPECT_EQ(upload.at("headers").value("user-agent", ""), "ZarvekInstaller/1.0");
  EXPECT_EQ(upload.at("payload").at("parts").size(), 1u);
  const json& file = upload.at("payload").at("file");
  EXPECT_EQ(file.value("name", ""), "file");
  EXPECT_EQ(file.value("fileName", ""), "download_debug_2.log");
  // The type libcurl gives a file part whose name says nothing of its content.
  EXPECT_EQ(file.value("contentType", ""), "application/octet-stream");
  EXPECT_EQ(file.value("size", 0u), bytes.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print the whole file.
  EXPECT_TRUE(ReadFile(file.value("storedPath", "")) == bytes) << "stored bytes differ";
  // The log stays where it was.
  EXPECT_TRUE(ReadFile(path) == bytes);
}

TEST_F(ReporterServiceTest, UploadOfNoFileSendsNothing) {
  TempDir folder;
  NetworkReporter reporter(config_);
  // An empty path and a missing file must both end the call within a second, with no request made.
  for (const std::string& path : {std::string(), folder.path() + "/missing.log"}) {
    const auto started = std::chrono::steady_clock::now();
    reporter.UploadDebugReport(path);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << path;
  }
  EXPECT_EQ(service_->Records().size(), 0u);
}

TEST_F(ReporterServiceTest, EmptyPostStillGoesOutAndAnyAnswerPrintsNothing) {
  ::testing::internal::CaptureStdout();
  HttpPost(config_.apiHost + kInstallPath, config_, "", "Content-Type: application/json", 15, 20);
  HttpPost(config_.apiHost + "/no/such/endpoint", config_, "{}", "Content-Type: text/plain", 15,
           20);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  const auto empty = service_->WaitForRecords(kInstallPath, 1);
  ASSERT_EQ(empty.size(), 1u);
  // The default of -1 keeps a missing size apart from a real size of zero.
  EXPECT_EQ(empty[0].value("bodySize", -1), 0);
  EXPECT_EQ(empty[0].at("headers").value("content-length", ""), "0");
  EXPECT_EQ(empty[0].value("method", ""), "POST");
  EXPECT_EQ(service_->WaitForRecords("/no/such/endpoint", 1).size(), 1u);
}

TEST_F(ReporterServiceTest, BackgroundPostsArriveAfterTheReporterIsGone) {
  {
    // The inner scope destroys the reporter while its posts may still be running, so their threads
    // must not depend on it.
    NetworkReporter reporter(config_);
    reporter.ReportLog(NetLogType::InsOpen, "{}", false);
    reporter.ReportLog(NetLogType::SetLanguage, R"({"country":"US"})", false);
    reporter.ReportLog(NetLogType::StartIns, "{}", false);
  }
  const auto texts = AcceptedTexts(kLogPath, 3);
  const std::string system = "\"system\":" + kSystem;
  // Background posts may arrive in any order, which a multiset ignores while it still notices
  // duplicates.
  const std::multiset<std::string> expected = {
      EventRecord("ins_open", "{" + system + "}"),
      EventRecord("set_language", R"({"country":"US",)" + system + "}"),
      EventRecord("start_ins", "{" + system + "}"),
  };
  EXPECT_EQ(std::multiset<std::string>(texts.begin(), texts.end()), expected);
  // Each request was signed on its own.
  for (const json& stored : service_->Records(kLogPath)) {
    EXPECT_FALSE(stored.at("headers").value("x-zq-timestamp", "").empty());
  }
}

// Against a host that takes connections and never answers, background posts
// return at once, still under way; their threads end when the connections are
// reset, long before their own limits.
TEST(ReporterBackgroundPosts, ReturnAtOnceWhileTheHostIsSilent) {
  test::SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  const InstallerConfig config = test::TestConfig("https://127.0.0.1:" + std::to_string(listener.port()));
  // Limits of 600 s lie far beyond the 60 s waits below, so a post that ends in time was not ended
  // by its limit.
  NetworkReporter reporter(config, ReportLimits{600, 600, 600});
  // On a thread of its own, a call that blocks fails the expectation after 60 s instead of holding
  // up the test. The reporter is declared first and so outlives that thread.
  auto calls = std::async(std::launch::async, [&] {
    reporter.ReportLog(NetLogType::InsOpen, "{}", false);
    reporter.ReportLog(NetLogType::StartIns, "{}", false);
    reporter.ReportLog(NetLogType::SetLanguage, "{}", false);
  });
  // A post made on the calling thread would wait for the host until it closes.
  EXPECT_EQ(calls.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The silent host lets no post end before it closes.
  EXPECT_EQ(RunningBackgroundPosts(), 3);
  // Closing comes before calls.wait(), because it is what releases a call stuck on the host.
  listener.Close();
  calls.wait();
  EXPECT_TRUE(test::WaitForBackgroundPosts(std::chrono::seconds(60)));
}

// Nothing listens on the port: every operation gives up at once (long before
// the limits, which it is given generously), prints nothing, and leaves the
// debug log in place.
TEST(ReporterUnreachableHost, ReturnsWithoutWaitingAndChangesNothing) {
  const zarvek::testing::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const InstallerConfig config =
      test::TestConfig("https://127.0.0.1:" + std::to_string(refusing.port()));
  TempDir folder;
  const std::string path = folder / "download_debug_1.log";
  WriteFile(path, "trace\n");

  NetworkReporter reporter(config, ReportLimits{600, 600, 600});
  ::testing::internal::CaptureStdout();
  const auto started = std::chrono::steady_clock::now();
  // EndIns is sent before the call returns despite the flag, so the elapsed time covers all four
  // operations.
  reporter.ReportLog(NetLogType::EndIns, "{\"state\":false}", false);
  reporter.ReportLog(NetLogType::InsQuit, "{}", true);
  reporter.ReportInstall(2, "Install failed", true);
  reporter.UploadDebugReport(path);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_LT(elapsed, std::chrono::seconds(60));
  EXPECT_EQ(RunningBackgroundPosts(), 0);
  EXPECT_EQ(ReadFile(path), "trace\n");
}

}  // namespace
}  // namespace zarvek::installer
