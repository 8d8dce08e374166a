// Package hosting and each fault mode, as libcurl sees them over HTTPS with
// TLS verification against the run's test CA.
#include "crypto_codec.h"
#include "maker_service.h"
#include "service_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace zarvek::service {
namespace {

using testing::Outcome;
using testing::Perform;
using testing::RequestOptions;
using zarvek::testing::MakerService;

// Larger than every fault offset used below. The Content-Range strings and the slow-rate timing
// spell out 300000, so they must change together with this value.
constexpr std::size_t kSize = 300000;

// Gives each test its own running service with one package, Zarvek.zip, whose bytes stay in
// `package_` for comparison. The request helpers go through libcurl and hand back an `Outcome`,
// which the header helpers then search.
class PackageFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = MakerService::Start();
    // A failure here leaves SetUp before `service_` is dereferenced, and gtest then skips the test
    // body.
    ASSERT_TRUE(service_);
    package_ = zarvek::testing::TestBytes(kSize, 7);
    service_->AddPackage("Zarvek.zip", package_);
  }

  // Follows redirects, so `status` and `body` are those of the final answer. A test that must see
  // the redirect itself uses Fetch with `follow` false.
  Outcome Get(const std::string& pathAndQuery, long timeoutMs = 20000, bool https = true) {
    RequestOptions options;
    options.url = (https ? service_->httpsBase() : service_->httpBase()) + pathAndQuery;
    options.caFile = service_->caFile();
    options.follow = true;
    options.timeoutMs = timeoutMs;
    return Perform(options);
  }

  Outcome Fetch(const std::string& url, bool follow) {
    RequestOptions options;
    options.url = url;
    options.caFile = service_->caFile();
    options.follow = follow;
    return Perform(options);
  }

  // The value of the last response's header `lowerName`; empty when absent.
  static std::string HeaderValue(const Outcome& out, const std::string& lowerName) {
    std::string lower = out.headers;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The leading newline makes the whole header name match, not the tail of a longer one.
    // Searching from the end picks the last response when redirects have left several header
    // blocks in `headers`.
    const auto at = lower.rfind("\n" + lowerName + ": ");
    if (at == std::string::npos) return "";
    // The 3 skips the newline, the colon and the space. Lowercasing keeps the length, so the
    // offset found in the copy also fits the original, from which the value is cut with its case
    // intact, as ETags and URLs need.
    const auto begin = at + lowerName.size() + 3;
    return out.headers.substr(begin, out.headers.find('\r', begin) - begin);
  }

  // A plain substring search over the headers of every response received, redirects included. The
  // text passed in must be lower case, value as well as name, because the headers are lowercased
  // first.
  static bool HasHeader(const Outcome& out, const std::string& lowerPrefix) {
    std::string headers = out.headers;
    std::transform(headers.begin(), headers.end(), headers.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return headers.find(lowerPrefix) != std::string::npos;
  }

  std::unique_ptr<MakerService> service_;
  std::string package_;
};

TEST_F(PackageFaults, ServesFilesWithLengthHeadAndRanges) {
  Outcome out = Get("/dl/Zarvek.zip");
  ASSERT_EQ(out.curlCode, CURLE_OK);
  EXPECT_EQ(out.status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 300000-byte strings.
  EXPECT_TRUE(out.body == package_);
  EXPECT_TRUE(HasHeader(out, "content-length: " + std::to_string(kSize)));

  RequestOptions head;
  head.method = "HEAD";
  head.url = service_->httpsBase() + "/dl/Zarvek.zip";
  head.caFile = service_->caFile();
  out = Perform(head);
  EXPECT_EQ(out.status, 200);
  EXPECT_TRUE(out.body.empty());
  EXPECT_TRUE(HasHeader(out, "content-length: " + std::to_string(kSize)));

  // Copies the HEAD request for its URL and CA file, so the method has to be set back to GET. Both
  // ends of a byte range are inclusive: 1000-1099 is 100 bytes.
  RequestOptions range = head;
  range.method = "GET";
  range.range = "1000-1099";
  out = Perform(range);
  EXPECT_EQ(out.status, 206);
  EXPECT_EQ(out.body, package_.substr(1000, 100));

  service_->AddPackage("sub/dir/App.dmg", "dmg");
  EXPECT_EQ(Get("/dl/sub/dir/App.dmg").body, "dmg");
  const auto records = service_->Records("/dl/Zarvek.zip");
  // The GET, the HEAD and the range request make three. The App.dmg request has another path and
  // is not counted, so index 2 is the range request.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["headers"]["user-agent"], "zarvek-service-test/1.0");
  EXPECT_EQ(records[2]["payload"]["range"], "bytes=1000-1099");
}

TEST_F(PackageFaults, RefusesPathsOutsideThePackageFolder) {
  // Decoded, %2e is a dot and %2F a slash, so the second path reads /dl/../requests.db. The body
  // check looks for "BEGIN", the word that opens a PEM block, in case ca.pem were served.
  for (const char* path : {"/dl/missing.zip", "/dl/%2e%2e/requests.db", "/dl/sub/%2e%2e/%2e%2e/ca.pem",
                           "/dl/%2Fetc%2Fpasswd", "/dl/sub/%2e/x"}) {
    const Outcome out = Get(path);
    EXPECT_EQ(out.status, 404) << path;
    EXPECT_TRUE(out.body.find("BEGIN") == std::string::npos) << path;
  }
}

// One row of the fault table: the query that asks for the fault, the result expected from libcurl
// and the HTTP status. `check` may be null when those two say enough; it receives the package as
// an argument because the captureless lambdas cannot reach the fixture's members.
struct FaultCase {
  const char* name;
  const char* query;
  CURLcode curlCode;
  long status;
  std::function<void(const Outcome&, const std::string& package)> check;
};

TEST_F(PackageFaults, EachFaultModeDoesWhatItSays) {
  const std::vector<FaultCase> cases = {
      {"status 404", "fault=status&code=404", CURLE_OK, 404, nullptr},
      {"status 500", "fault=status&code=500", CURLE_OK, 500, nullptr},
      {"html page", "fault=html", CURLE_OK, 200,
       [](const Outcome& o, const std::string&) {
         EXPECT_NE(o.body.find("<html>"), std::string::npos);
         EXPECT_TRUE(HasHeader(o, "content-type: text/html"));
       }},
      {"short body", "fault=short&after=5000", CURLE_PARTIAL_FILE, 200,
       [](const Outcome& o, const std::string& p) {
         // The header still announces all 300000 bytes while 5000 arrive, and that gap is what
         // makes libcurl report a partial file.
         EXPECT_TRUE(HasHeader(o, "content-length: " + std::to_string(kSize)));
         EXPECT_EQ(o.body, p.substr(0, 5000));
       }},
      {"reset", "fault=reset&after=70000", CURLE_RECV_ERROR, 200,
       [](const Outcome& o, const std::string& p) { EXPECT_EQ(o.body, p.substr(0, 70000)); }},
      {"redirect chain", "fault=redirect&hops=4", CURLE_OK, 200,
       [](const Outcome& o, const std::string& p) {
         EXPECT_EQ(o.redirects, 4);
         EXPECT_TRUE(o.body == p);
       }},
      {"corrupt", "fault=corrupt", CURLE_OK, 200,
       [](const Outcome& o, const std::string& p) {
         // Length and status look like a good download, so only the content gives the fault away.
         // The last check pins bytes 1 to 65535 as unchanged, leaving byte 0 and those from 65536
         // on free to differ.
         EXPECT_EQ(o.body.size(), p.size());
         EXPECT_NE(Md5Hex(o.body), Md5Hex(p));
         EXPECT_EQ(o.body.substr(1, 65535), p.substr(1, 65535));
       }},
      // Counted on the answer's body: the same 5000 bytes with a range.
      {"dropped connection", "fault=drop&after=5000", CURLE_PARTIAL_FILE, 200,
       [](const Outcome& o, const std::string& p) {
         EXPECT_TRUE(HasHeader(o, "content-length: " + std::to_string(kSize)));
         EXPECT_EQ(o.body, p.substr(0, 5000));
       }},
      {"chunked", "fault=chunked", CURLE_OK, 200,
       [](const Outcome& o, const std::string& p) {
         EXPECT_TRUE(HasHeader(o, "transfer-encoding: chunked"));
         // Without a length, the client learns the end of the body from the final chunk alone.
         EXPECT_FALSE(HasHeader(o, "content-length"));
         EXPECT_TRUE(o.body == p);
       }},
  };
  for (const bool https : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (https ? " over HTTPS" : " over HTTP"));
      const Outcome out = Get(std::string("/dl/Zarvek.zip?") + c.query, 20000, https);
      EXPECT_EQ(out.curlCode, c.curlCode);
      EXPECT_EQ(out.status, c.status);
      // An empty std::function tests false, so rows with a null `check` stop at the curl code and
      // the status.
      if (c.check) c.check(out, package_);
    }
  }
}

// Timed from the first byte of the body to its last: 300000 bytes at 200000
// bytes per second in tenth-of-a-second slices take 1.4 seconds between them.
TEST_F(PackageFaults, SlowDripHoldsTheRate) {
  const Outcome out = Get("/dl/Zarvek.zip?fault=slow&rate=200000");
  EXPECT_EQ(out.curlCode, CURLE_OK);
  EXPECT_TRUE(out.body == package_);
  // A slice is 20000 bytes, so the file takes 15 slices with 14 pauses of 0.1 seconds. The lower
  // bound leaves 0.2 seconds for timing error; the upper one is wide so that a loaded machine
  // still passes.
  EXPECT_GE(out.bodySeconds, 1.2);
  EXPECT_LT(out.bodySeconds, 10.0);
}

// The prefix, then silence for the given seconds, then the connection is
// closed with the body short; the silence is timed from the prefix's last byte.
TEST_F(PackageFaults, StallSendsThePrefixThenNothing) {
  // The 60-second limit lies well beyond the 3-second stall, so the transfer ends when the service
  // closes the connection and not with a client timeout, which would give another curl code.
  const Outcome out = Get("/dl/Zarvek.zip?fault=stall&after=1000&seconds=3", 60000);
  EXPECT_EQ(out.curlCode, CURLE_PARTIAL_FILE);
  EXPECT_EQ(out.body, package_.substr(0, 1000));
  EXPECT_GE(out.silentSeconds, 2.0);
}

// Percent-encodes a URL so that it can be the value of one query parameter: unescaped, the '&' in
// "?fault=redirect&hops=1" would end the outer `location` early. The buffer belongs to libcurl, so
// it is copied before curl_free; a null result becomes an empty string.
std::string Escape(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
  const std::string result = escaped ? escaped : "";
  curl_free(escaped);
  return result;
}

// A redirect fault with a location answers its status with that Location
// verbatim; a client that follows it to the other listener gets the file.
TEST_F(PackageFaults, RedirectToALocationOnTheOtherListener) {
  const std::string https = service_->httpsBase() + "/dl/Zarvek.zip";
  const std::string http = service_->httpBase() + "/dl/Zarvek.zip";
  // Each row is requested twice, first without and then with following. In the last row the
  // location carries a redirect fault of its own with one hop, so the followed request counts 1 +
  // 1 = 2 redirects.
  const struct {
    const char* name;
    std::string url;       // first request
    std::string location;
    nlohmann::json extra;  // further fault parameters
    bool control;          // a control fault for the next two requests instead of the query
    long status;
    long redirects;        // when followed
    const char* finalListener;
  } cases[] = {
      {"HTTPS to plain HTTP", https, http, nlohmann::json::object(), false, 302, 1, "http"},
      {"plain HTTP to HTTPS with 307", http, https, {{"code", 307}}, false, 307, 1, "https"},
      {"control fault with 301", https, http, {{"code", 301}}, true, 301, 1, "http"},
      {"location with its own query", https, http + "?fault=redirect&hops=1",
       nlohmann::json::object(), false, 302, 2, "http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records pile up over the rows, and the check for exactly one record below needs a fresh
    // start.
    ASSERT_TRUE(service_->Control("clear-records", {}));
    std::string url = c.url;
    if (c.control) {
      // The count of 2 covers the unfollowed request and the first step of the followed one. Both
      // listeners serve the same path, so a larger count would also redirect the request that
      // should get the file.
      nlohmann::json fault = {{"path", "/dl/Zarvek.zip"}, {"fault", "redirect"},
                              {"location", c.location}, {"count", 2}};
      fault.update(c.extra);
      ASSERT_TRUE(service_->Control("fault", fault));
    } else {
      url += "?fault=redirect&location=" + Escape(c.location);
      // `dump` writes JSON text, which suits the numbers used here: 307 becomes "&code=307". A
      // string value would arrive with its quotes.
      for (const auto& [name, value] : c.extra.items()) url += "&" + name + "=" + value.dump();
    }
    const Outcome first = Fetch(url, false);
    EXPECT_EQ(first.status, c.status);
    EXPECT_EQ(HeaderValue(first, "location"), c.location);
    auto records = service_->Records("/dl/Zarvek.zip");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["status"], c.status);
    // The location appears twice in the record: as the answer sent and among the parameters of the
    // fault that caused it.
    EXPECT_EQ(records[0]["payload"]["location"], c.location);
    EXPECT_EQ(records[0]["payload"]["fault"]["location"], c.location);

    const Outcome followed = Fetch(url, true);
    EXPECT_EQ(followed.curlCode, CURLE_OK);
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.redirects, c.redirects);
    EXPECT_TRUE(followed.body == package_);
    // Read again because the earlier copy predates the followed request. The last record is the
    // end of the chain, so its listener shows where the client finished.
    records = service_->Records("/dl/Zarvek.zip");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["listener"], c.finalListener);
    EXPECT_EQ(records.back()["status"], 200);
  }
}

TEST_F(PackageFaults, ControlFaultAppliesToTheNextRequestsOfItsPath) {
  ASSERT_TRUE(service_->Control("fault", {{"path", "/dl/Zarvek.zip"}, {"fault", "status"},
                                          {"code", 500}, {"count", 2}}));
  EXPECT_EQ(Get("/dl/Zarvek.zip").status, 500);
  EXPECT_EQ(Get("/dl/Zarvek.zip").status, 500);
  // The count of 2 is used up by the two requests above, so the third gets the file. Its record
  // still has a fault entry, with the name "none".
  EXPECT_EQ(Get("/dl/Zarvek.zip").status, 200);
  const auto records = service_->Records("/dl/Zarvek.zip");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["payload"]["fault"]["source"], "control");
  EXPECT_EQ(records[2]["payload"]["fault"]["fault"], "none");

  // With no count the fault does not wear off after one request, hence the two corrupted
  // downloads; setting the fault "none" for the path ends it.
  ASSERT_TRUE(service_->Control("fault", {{"path", "/dl/Zarvek.zip"}, {"fault", "corrupt"}}));
  EXPECT_FALSE(Get("/dl/Zarvek.zip").body == package_);
  EXPECT_FALSE(Get("/dl/Zarvek.zip").body == package_);
  ASSERT_TRUE(service_->Control("fault", {{"path", "/dl/Zarvek.zip"}, {"fault", "none"}}));
  EXPECT_TRUE(Get("/dl/Zarvek.zip").body == package_);
}

TEST_F(PackageFaults, ConfigFaultsAndBadFaultParameters) {
  // Replaces the service from SetUp with one that has a fault in its starting configuration. The
  // new instance knows nothing of the earlier package, so it is added again.
  service_ = MakerService::Start(
      {{"faults", {{{"path", "/dl/Zarvek.zip"}, {"fault", "status"}, {"code", 404}, {"count", 1}}}}});
  ASSERT_TRUE(service_);
  service_->AddPackage("Zarvek.zip", package_);
  EXPECT_EQ(Get("/dl/Zarvek.zip").status, 404);
  EXPECT_EQ(Get("/dl/Zarvek.zip").status, 200);
  // Each query is refused with 400 instead of being served without the fault, so a mistyped test
  // cannot pass by accident. In the last three, the location is empty, 200 is not a redirect
  // status, and %0D%0A decodes to a line break that would begin another header line.
  for (const char* query :
       {"fault=explode", "fault=status&code=9999", "fault=slow&rate=0", "fault=reset&after=abc",
        "fault=short&after=1-2", "fault=redirect&location=", "fault=redirect&location=%2Fx&code=200",
        "fault=redirect&location=%2Fx%0D%0ASet-Cookie:%20a"}) {
    EXPECT_EQ(Get(std::string("/dl/Zarvek.zip?") + query).status, 400) << query;
  }
  std::string answer;
  // The first call has a known fault but a path outside /dl/; the second has a path under /dl/ but
  // an unknown fault. The message is looked at after the second.
  EXPECT_FALSE(service_->Control("fault", {{"path", "/elsewhere"}, {"fault", "html"}}, &answer));
  EXPECT_FALSE(service_->Control("fault", {{"path", "/dl/x"}, {"fault", "nope"}}, &answer));
  EXPECT_NE(answer.find("unknown fault"), std::string::npos);
}

// Fills the placeholders of an If-Range template, the first occurrence of each: W/{etag} becomes
// the file's tag with the weak prefix. Text without a placeholder comes back unchanged.
std::string Substitute(std::string text, const std::string& etag, const std::string& date) {
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"{etag}", etag}, {"{date}", date}}) {
    if (const auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

// Range is honoured only while If-Range names the file as it is (its strong
// ETag or its Last-Modified date, exactly); the query's `validator` and
// `ranges` change how the server presents itself, and the range faults bend
// the answer to a range.
TEST_F(PackageFaults, RangesFollowIfRangeAndHowTheServerPresentsItself) {
  // This plain request supplies the validators for the whole table. They stay usable because no
  // row changes the file.
  const Outcome first = Get("/dl/Zarvek.zip");
  const std::string etag = HeaderValue(first, "etag");
  const std::string date = HeaderValue(first, "last-modified");
  // A leading quote also proves the tag strong, since a weak one starts with W/.
  ASSERT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
  ASSERT_FALSE(date.empty());
  EXPECT_EQ(HeaderValue(first, "accept-ranges"), "bytes");
  const std::string all = "bytes 1000-299999/300000";
  // One row per request, giving what is asked and how the answer must look. For "299990-400000"
  // the end is cut to the last byte, 299999, so the body is the 10 bytes from 299990 on.
  const struct {
    const char* name;
    const char* query;
    const char* range;     // CURLOPT_RANGE, "" for none
    const char* ifRange;   // "" for none; {etag} and {date} are the file's
    int curlCode;
    long status;
    std::string contentRange;
    std::size_t bodyFrom;  // the body is the package from here...
    std::size_t bodySize;  // ...this many bytes (npos: to its end)
    const char* etagSent;  // "strong", "weak" or "none"
    bool dateSent;
  } cases[] = {
      {"a range", "", "1000-", "", CURLE_OK, 206, all, 1000, std::string::npos, "strong", true},
      {"If-Range with the ETag", "", "1000-", "{etag}", CURLE_OK, 206, all, 1000, std::string::npos,
       "strong", true},
      {"If-Range with the date", "", "1000-", "{date}", CURLE_OK, 206, all, 1000, std::string::npos,
       "strong", true},
      {"If-Range with another ETag", "", "1000-", "\"other\"", CURLE_OK, 200, "", 0, std::string::npos,
       "strong", true},
      {"If-Range with the ETag made weak", "", "1000-", "W/{etag}", CURLE_OK, 200, "", 0,
       std::string::npos, "strong", true},
      {"an end past the file", "", "299990-400000", "", CURLE_OK, 206, "bytes 299990-299999/300000",
       299990, std::string::npos, "strong", true},
      {"the last bytes", "", "-10", "", CURLE_OK, 206, "bytes 299990-299999/300000", 299990,
       std::string::npos, "strong", true},
      {"a start past the file", "", "300000-", "", CURLE_OK, 416, "bytes */300000", 0, 0, "strong", true},
      {"ranges=none", "?ranges=none", "1000-", "{etag}", CURLE_OK, 200, "", 0, std::string::npos,
       "strong", true},
      {"validator=none", "?validator=none", "1000-", "{etag}", CURLE_OK, 200, "", 0, std::string::npos,
       "none", false},
      {"validator=weak", "?validator=weak", "1000-", "W/{etag}", CURLE_OK, 200, "", 0,
       std::string::npos, "weak", false},
      {"validator=last-modified, If-Range ETag", "?validator=last-modified", "1000-", "{etag}",
       CURLE_OK, 200, "", 0, std::string::npos, "none", true},
      {"validator=last-modified, If-Range date", "?validator=last-modified", "1000-", "{date}",
       CURLE_OK, 206, all, 1000, std::string::npos, "none", true},
      {"drop in a range", "?fault=drop&after=5000", "1000-", "{etag}", CURLE_PARTIAL_FILE, 206, all,
       1000, 5000, "strong", true},
      {"wrong-range", "?fault=wrong-range&after=10", "1000-", "{etag}", CURLE_OK, 206,
       "bytes 10-299999/300000", 10, std::string::npos, "strong", true},
      {"wrong-range without a range", "?fault=wrong-range&after=10", "", "", CURLE_OK, 200, "", 0,
       std::string::npos, "strong", true},
      {"refuse-range", "?fault=refuse-range", "1000-", "{etag}", CURLE_OK, 416, "bytes */300000", 0, 0,
       "strong", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestOptions options;
    options.url = service_->httpsBase() + "/dl/Zarvek.zip" + c.query;
    options.caFile = service_->caFile();
    options.range = c.range;
    // An empty template has the terminating zero as its first character, and then no If-Range
    // header is sent at all.
    if (*c.ifRange) options.headers.push_back("If-Range: " + Substitute(c.ifRange, etag, date));
    const Outcome out = Perform(options);
    EXPECT_EQ(out.curlCode, c.curlCode);
    EXPECT_EQ(out.status, c.status);
    // HeaderValue gives an empty string for a missing header, so rows with an empty `contentRange`
    // require that none was sent.
    EXPECT_EQ(HeaderValue(out, "content-range"), c.contentRange);
    if (c.status != 416) {
      // `substr` with npos runs to the end of the package. In the row with a drop inside a range,
      // the 5000 bytes count from the start of the range, so the body is bytes 1000 to 5999.
      EXPECT_TRUE(out.body == package_.substr(c.bodyFrom, c.bodySize)) << out.body.size();
    }
    const std::string sentTag = HeaderValue(out, "etag");
    // The right side is wrapped in std::string so that the text is compared and not two pointers.
    EXPECT_EQ(sentTag.empty() ? "none" : sentTag.starts_with("W/") ? "weak" : "strong",
              std::string(c.etagSent));
    EXPECT_EQ(!HeaderValue(out, "last-modified").empty(), c.dateSent);
    EXPECT_EQ(HeaderValue(out, "accept-ranges"), std::string(c.query) == "?ranges=none" ? "" : "bytes");
  }
  EXPECT_EQ(Get("/dl/Zarvek.zip?validator=strong").status, 400);
  EXPECT_EQ(Get("/dl/Zarvek.zip?ranges=yes").status, 400);
}

// The ETag names the bytes: a file replaced under the same name gets
// another, and a range asked with the old one is answered with the whole
// new file.
TEST_F(PackageFaults, ReplacedFileGetsANewETag) {
  const std::string before = HeaderValue(Get("/dl/Zarvek.zip"), "etag");
  // Both the size and the seed differ from the first package. The extra byte lets the size check
  // below tell the new file from the old one.
  service_->AddPackage("Zarvek.zip", zarvek::testing::TestBytes(kSize + 1, 8));
  const Outcome after = Get("/dl/Zarvek.zip");
  EXPECT_NE(HeaderValue(after, "etag"), before);
  RequestOptions options;
  options.url = service_->httpsBase() + "/dl/Zarvek.zip";
  options.caFile = service_->caFile();
  options.range = "1000-";
  options.headers = {"If-Range: " + before};
  const Outcome out = Perform(options);
  // A 206 here would let a client join the tail of the new file to the start of the old one.
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body.size(), kSize + 1);
}

// Queued config faults of one path are served in turn: two drops, then the
// file, as a package whose first two downloads break.
TEST_F(PackageFaults, QueuedFaultsOfAPathAreServedInTurn) {
  ASSERT_TRUE(service_->Control(
      "config", {{"faults",
                  {{{"path", "/dl/Zarvek.zip"}, {"fault", "drop"}, {"after", 1000}, {"count", 2}},
                   {{"path", "/dl/Zarvek.zip"}, {"fault", "refuse-range"}, {"count", 1}}}}}));
  // The first two requests use up the drop entry, the third meets refuse-range and gets 416, and
  // the fourth finds the queue empty, so the same range request succeeds with 206. The order of
  // these four requests matters.
  EXPECT_EQ(Get("/dl/Zarvek.zip").body.size(), 1000u);
  EXPECT_EQ(Get("/dl/Zarvek.zip").body.size(), 1000u);
  RequestOptions options;
  options.url = service_->httpsBase() + "/dl/Zarvek.zip";
  options.caFile = service_->caFile();
  options.range = "1000-";
  EXPECT_EQ(Perform(options).status, 416);
  EXPECT_EQ(Perform(options).status, 206);
}

}  // namespace
}  // namespace zarvek::service
