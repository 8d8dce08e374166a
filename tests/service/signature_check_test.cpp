/*
 * Checks the service's signature verdicts against headers signed by the test client's own code.
 * Each case signs a set of values with Signed, in some cases alters the resulting map, and passes
 * it to CheckSignature with a fixed current time and a window of 300 seconds. Changes made after
 * signing test the signature, while changes made to the values before signing leave it correct and
 * test the other rules.
 */
#include "signature_check.h"

#include "service_client.h"

#include <gtest/gtest.h>

namespace zarvek::service {
namespace {

constexpr std::int64_t kNow = 1700000000;

// Splits at the first colon, so a value may contain further colons; "x-zq-locale:en" becomes the
// key "x-zq-locale" with the value "en".
std::map<std::string, std::string> ToMap(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> m;
  for (const auto& line : lines) {
    const auto colon = line.find(':');
    m[line.substr(0, colon)] = line.substr(colon + 1);
  }
  return m;
}

KeySet Keys() {
  return {{{"prod", "prod-app-key-0123456789abcdefghi", std::string(32, 'p')},
           {"test", "test-app-key-0123456789abcdefghi", std::string(32, 't')},
           {"odd", "k", ""}},
          "0123456789abcdef"};
}

std::map<std::string, std::string> Signed(const std::string& key,
                                          testing::SignedValues values = {}) {
  // Zero has to be replaced here, because SignedHeaders would otherwise take the real clock, which
  // lies far outside the window around kNow.
  if (values.timestamp == 0) values.timestamp = kNow;
  return ToMap(testing::SignedHeaders(key, values));
}

TEST(SignatureCheck, AcceptsEachConfiguredKeyAndNamesItsEnvironment) {
  for (const auto& env : Keys().environments) {
    const auto v = CheckSignature(Signed(env.appKey), Keys(), kNow, 300);
    EXPECT_EQ(v.verdict, "valid") << env.environment << ": " << v.reason;
    EXPECT_EQ(v.environment, env.environment);
  }
}

TEST(SignatureCheck, RejectsWrongKeysAndChangedValues) {
  const std::string key = Keys().environments[0].appKey;
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    const char* verdict;
  };
  std::vector<Case> cases;
  cases.push_back({"unknown key", Signed("not-a-configured-key"), "mismatch"});
  // The configured key has 32 characters, so this one has the same length and differs in the last
  // character alone.
  cases.push_back({"key with a changed last byte", Signed(key.substr(0, 31) + "X"), "mismatch"});
  cases.push_back({"empty key", Signed(""), "mismatch"});
  for (const char* name : kSignedHeaderNames) {
    auto h = Signed(key);
    // A letter appended to the timestamp would spoil its decimal form, which has a verdict of its
    // own, so the timestamp is changed by one second instead.
    if (std::string(name) == "x-zq-timestamp") continue;  // covered below
    h[name] += "x";
    cases.push_back({name, h, "mismatch"});
  }
  auto upper = Signed(key);
  upper["x-zq-signature"] = "A" + upper["x-zq-signature"].substr(1);
  cases.push_back({"signature in other letter case", upper, "mismatch"});
  auto later = Signed(key);
  // One second is well inside the window, so the verdict can come from the signature alone and not
  // from the age.
  later["x-zq-timestamp"] = std::to_string(kNow + 1);
  cases.push_back({"timestamp changed", later, "mismatch"});
  auto noSig = Signed(key);
  noSig.erase("x-zq-signature");
  cases.push_back({"no signature", noSig, "missing"});
  auto noTs = Signed(key);
  noTs.erase("x-zq-timestamp");
  cases.push_back({"no timestamp", noTs, "missing"});
  auto badTs = Signed(key);
  // Read as a floating-point number, 17e8 is exactly kNow, so a lenient parser would find no skew;
  // the verdict shows that plain digits are required.
  badTs["x-zq-timestamp"] = "17e8";
  cases.push_back({"timestamp not decimal", badTs, "malformed"});
  for (const auto& c : cases) {
    const auto v = CheckSignature(c.headers, Keys(), kNow, 300);
    EXPECT_EQ(v.verdict, c.verdict) << c.name;
    EXPECT_FALSE(v.ok()) << c.name;
    EXPECT_FALSE(v.reason.empty()) << c.name;
  }
}

TEST(SignatureCheck, SkewWindowIsInclusive) {
  const std::string key = Keys().environments[1].appKey;
  const struct {
    std::int64_t offset;
    bool ok;
  } cases[] = {{0, true}, {300, true}, {-300, true}, {301, false}, {-301, false}, {-86400, false}};
  for (const auto& c : cases) {
    testing::SignedValues values;
    // The shifted time is signed too, so the signature matches in every row and the window alone
    // decides. An offset of 300 gives 1700000300, which is still valid, and 301 is stale. The
    // reported skew is the timestamp minus the current time, positive when the client is ahead.
    values.timestamp = kNow + c.offset;
    const auto v = CheckSignature(Signed(key, values), Keys(), kNow, 300);
    EXPECT_EQ(v.ok(), c.ok) << c.offset << ": " << v.reason;
    EXPECT_EQ(v.verdict, c.ok ? "valid" : "stale") << c.offset;
    EXPECT_EQ(v.skewSeconds, c.offset);
  }
}

// A client leaves out a header whose value is empty but signs the empty value.
TEST(SignatureCheck, AbsentHeaderCountsAsEmptyValue) {
  const std::string key = Keys().environments[0].appKey;
  testing::SignedValues values;
  values.channel = "";
  auto headers = Signed(key, values);
  // Removed after signing, so the signature still covers the empty channel. The check has to put
  // an empty value in its place and also list the header as absent.
  headers.erase("x-zq-channel");
  const auto v = CheckSignature(headers, Keys(), kNow, 300);
  EXPECT_TRUE(v.ok()) << v.reason;
  EXPECT_EQ(v.absentHeaders, std::vector<std::string>{"x-zq-channel"});
}

// The other tests sign with the client's code, so an error shared by both sides would go unnoticed
// there; this one compares with a fixed digest. The empty middle value keeps its separator.
TEST(SignatureCheck, SourceJoinsKeyAndValuesWithAmpersands) {
  // md5("k&a&&c") computed independently.
  EXPECT_EQ(ComputeSignature("k", {"a", "", "c"}), "1b68e5ac32a9f4d750a5c7c02af30c17");
}

}  // namespace
}  // namespace zarvek::service
