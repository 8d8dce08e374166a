/*
 * Checks how ReadVersionResponse turns a JSON body, the installer configuration and the arm64 flag
 * into a DownloadInfo or an error text. Most tests go through Read, which starts from sentinel
 * values, so that a field that was written can be told from one left alone. The table-driven tests
 * splice small JSON fragments into a fixed frame and compare the result row by row. The nesting
 * test also measures memory, in a forked child that reports its peak through a pipe. The last test
 * stands apart and covers the matching of machine names in MacSystemInfo.
 */
#include "api/version_response.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "api/mac_system_info.h"

namespace zarvek::installer {
namespace {

// These texts are compared for equality, so a change of wording in ReadVersionResponse has to be
// made here too.
constexpr char kNon200[] = "Version API returned non-200 status.";
constexpr char kInvalid[] = "Invalid version API response.";
constexpr char kNoData[] = "Version API response missing data.";
constexpr char kNoLink[] = "Version API response missing download link.";

// The record as it stands before a read. No body or configuration in the tests supplies these
// values, so finding "oldversion" or the old URL afterwards shows that the read left that field
// alone.
const DownloadInfo kBefore{{"https://old.example/pkg.zip"}, "oldmd5", "oldversion", ""};

// Both output arguments are kept whatever the result, so a test can also check that a success left
// the error alone and a failure left the record alone.
struct Outcome {
  bool ok;
  std::string error;  // On failure.
  DownloadInfo info;  // On success.
};

// Runs one read on a fresh configuration. With the default arguments both configured values are
// empty, which leaves the version and the digest nothing to fall back to.
Outcome Read(const std::string& body, bool arm64 = false, const std::string& installVersion = "",
             const std::string& packageMd5 = "") {
  InstallerConfig config;
  config.installVersion = installVersion;
  config.packageMd5 = packageMd5;
  // FullAnswerFillsTheRecordVerbatim expects "untouched" to survive, which shows that a successful
  // read writes no error text.
  Outcome outcome{false, "untouched", kBefore};
  outcome.ok = ReadVersionResponse(body, config, arm64, outcome.info, outcome.error);
  return outcome;
}

// The status is pasted in as raw JSON, so a string status must bring its own quotes, and extra
// must begin with a comma. Status 404 with extra ,"message":"" gives
// {"status":404,"message":"","data":{...}}. The link is always usable, so only the status can make
// the read fail.
std::string WithStatus(const std::string& status, const std::string& extra = "") {
  return R"({"status":)" + status + extra + R"(,"data":{"download_link":"https://h/p.zip"}})";
}

// The configuration holds another version and digest, so the test also shows that the server's
// values win. The upper-case hash must keep its case, and the unknown members "extra" and "other"
// must do no harm.
TEST(VersionResponseTest, FullAnswerFillsTheRecordVerbatim) {
  const Outcome out = Read(
      R"({"status":200,"message":"ok","data":{"download_link":"https://cdn.example/Zarvek-2.4.0.zip",)"
      R"("number":"2.4.0","hash":"9E107D9D372BB6826BD81D3542A419D6","extra":[1,2]},"other":null})",
      false, "1.0.0", "ffff");
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.info.urls, std::vector<std::string>{"https://cdn.example/Zarvek-2.4.0.zip"});
  EXPECT_EQ(out.info.version, "2.4.0");
  EXPECT_EQ(out.info.md5, "9E107D9D372BB6826BD81D3542A419D6");
  EXPECT_EQ(out.error, "untouched");
}

// A present "status" must read as 200: numbers truncate toward zero, strings
// give their leading integer, and any other kind counts as "not 200".
TEST(VersionResponseTest, StatusIsReadAsTheServiceMeansIt) {
  struct Case {
    std::string status;
    std::string extra;
    const char* error;  // nullptr: accepted.
  };
  // Worked rows: 2e2 is 200 and 200.9 truncates to 200, but 199.99 truncates to 199 and is
  // refused. The string "200 OK" yields 200, while "0x200" yields 0 because its digits stop at the
  // x. On a refusal the server's message replaces the general text only if it is a non-empty
  // string other than "<null>".
  const Case cases[] = {
      {"200", "", nullptr},
      {"\"200\"", "", nullptr},
      {"200.9", "", nullptr},
      {"2e2", "", nullptr},
      {"\" 200\"", "", nullptr},
      {"\"+200\"", "", nullptr},
      {"\"200 OK\"", "", nullptr},
      {"\"200.5\"", "", nullptr},
      {"0", R"(,"message":"Application not found")", "Application not found"},
      {"\"0\"", R"(,"message":"No package for channel")", "No package for channel"},
      {"500", "", kNon200},
      {"201", "", kNon200},
      {"199.99", "", kNon200},
      {"-200", "", kNon200},
      {"4294967496", "", kNon200},  // 2^32 + 200 must not wrap to 200.
      {"18446744073709551615", "", kNon200},
      {"\"4294967496\"", "", kNon200},
      {"\"abc\"", "", kNon200},
      {"\"\"", "", kNon200},
      {"\"0x200\"", "", kNon200},
      {"null", "", kNon200},
      {"true", "", kNon200},
      {"false", "", kNon200},
      {"[200]", "", kNon200},
      {R"({"code":200})", "", kNon200},
      {"null", R"(,"message":"maintenance")", "maintenance"},
      {"404", R"(,"message":"")", kNon200},
      {"404", R"(,"message":"<null>")", kNon200},
      {"404", R"(,"message":404)", kNon200},
      {"404", R"(,"message":null)", kNon200},
  };
  for (const Case& c : cases) {
    const Outcome out = Read(WithStatus(c.status, c.extra));
    if (c.error == nullptr) {
      EXPECT_TRUE(out.ok) << c.status << ": " << out.error;
    } else {
      EXPECT_FALSE(out.ok) << c.status;
      EXPECT_EQ(out.error, c.error) << c.status << c.extra;
      // A refused answer must leave the caller's record as it was, so the URL from before the read
      // is still there.
      EXPECT_EQ(out.info.urls, kBefore.urls) << "info touched on failure: " << c.status;
    }
  }
}

// An absent status passes, whereas a status of null is refused in the table above. Later tests
// rely on this when their bodies carry only "data".
TEST(VersionResponseTest, MissingStatusIsNotChecked) {
  EXPECT_TRUE(Read(R"({"data":{"download_link":"https://h/p.zip"}})").ok);
}

TEST(VersionResponseTest, BodiesThatAreNotAJsonObjectAreInvalid) {
  // Three kinds of body: text that is no JSON, valid JSON whose top level is an array, string,
  // number or null, and near misses with a trailing comma, trailing text, a comment or the byte
  // 0xFF, which cannot occur in UTF-8.
  const char* bodies[] = {"not json", " ", "[]", R"(["status",200])", "\"text\"", "200", "null",
                          R"({"status":200,})", R"({"status":200} trailing)",
                          "{\"status\":200 /* c */}", "{\"a\":\"\xff\"}"};
  for (const char* body : bodies) {
    const Outcome out = Read(body);
    EXPECT_FALSE(out.ok) << body;
    EXPECT_EQ(out.error, kInvalid) << body;
    EXPECT_EQ(out.info.version, kBefore.version);
  }
}

// The peak resident size, in MiB, of a child process that reads body;
// -1 when the child did not report. The child's error text must be `error`.
long PeakMibReading(const std::string& body, const std::string& error) {
  // The child sends its result back through this pipe. Besides -1, the result can be -2, when the
  // read succeeded or failed with another text, so callers must accept only values from 0 up.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  // A forked child starts with its resource counters reset, so a peak reached by earlier tests in
  // the parent does not count.
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const Outcome out = Read(body);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, and the division rounds down: 65535 becomes 63 and 65536
    // becomes 64.
    const long peak = !out.ok && out.error == error ? usage.ru_maxrss / 1024 : -2;
    const ssize_t written = write(fds[1], &peak, sizeof peak);
    // With _exit the child neither goes on to run the remaining tests nor flushes output buffers
    // copied from the parent, which would print their text twice.
    _exit(written == sizeof peak ? 0 : 1);
  }
  // The parent's copy of the write end has to be closed before the read. Otherwise a child that
  // died without writing would leave the read waiting forever instead of meeting the end of the
  // pipe.
  close(fds[1]);
  long peak = -1;
  // One read is enough, since a write as small as a long goes through a pipe in one piece. A short
  // read means that the child reported nothing.
  if (pid < 0 || read(fds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
  close(fds[0]);
  // Reaps the child. The guard matters because waitpid with -1 would wait for any child of the
  // test process.
  if (pid > 0) waitpid(pid, nullptr, 0);
  return peak;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;  // the sanitizers' own shadow and quarantine
#else
constexpr bool kMeasuresMemory = true;
#endif

// Deeper than any real answer: refused before a tree is built, so the 4 MiB
// a server may send cannot cost more than 64 MiB. The deepest accepted answer
// nests 64 levels.
TEST(VersionResponseTest, NestingDeeperThan64LevelsIsInvalidWithinABoundedPeak) {
  const std::string link = R"("data":{"download_link":"https://h/p.zip"})";
  // nested(2, "1") gives [[1]].
  auto nested = [](size_t levels, const std::string& inner) {
    return std::string(levels, '[') + inner + std::string(levels, ']');
  };
  // {"deep": 63 arrays} is 64 levels; brackets inside strings do not count.
  const std::string deepest = "{" + link + R"(,"deep":)" + nested(63, "1") + "}";
  EXPECT_TRUE(Read(deepest).ok);
  // If the brackets in the string counted, this would be about 1000 levels. The escaped quote
  // followed by a brace checks that \" is not taken for the end of the string.
  const std::string quoted = "{" + link + R"(,"text":")" + std::string(1000, '[') + R"(\"{")" + "}";
  EXPECT_TRUE(Read(quoted).ok) << Read(quoted).error;
  // The object and 64 arrays make 65 levels, one more than the limit.
  const std::string tooDeep = "{" + link + R"(,"deep":)" + nested(64, "1") + "}";
  EXPECT_EQ(Read(tooDeep).error, kInvalid);
  EXPECT_EQ(Read(nested(65, "")).error, kInvalid);

  // The brackets are never closed, so a full parse would end in an error as well. It is the
  // measured peak that tells an early refusal from a late one.
  const std::string bomb(4 * 1024 * 1024, '[');
  const long peak = PeakMibReading(bomb, kInvalid);
  ASSERT_GE(peak, 0) << "the child's outcome was not the invalid-answer error";
  // Under a sanitizer only the limit is skipped; the child still has to report the right error.
  if (kMeasuresMemory) {
    EXPECT_LT(peak, 64) << "peak resident MiB";
  }
  std::printf("[ measured ] 4 MiB of '[': peak resident size %ld MiB\n", peak);
}

TEST(VersionResponseTest, DataMustBeAnObject) {
  // The empty fragment leaves "data" out altogether, and the last one shows that member names are
  // matched with their case.
  for (const char* data : {"", R"(,"data":null)", R"(,"data":[])", R"(,"data":"x")",
                           R"(,"data":1)", R"(,"Data":{"download_link":"https://h/p"})"}) {
    const Outcome out = Read(std::string(R"({"status":200)") + data + "}");
    EXPECT_FALSE(out.ok) << data;
    EXPECT_EQ(out.error, kNoData) << data;
  }
}

TEST(VersionResponseTest, LinkChoiceFollowsTheFallbackOrder) {
  struct Case {
    const char* name;
    std::string data;
    bool arm64;
    const char* link;  // nullptr: missing-link failure.
  };
  // All three links in order of preference. An arm64 machine takes the first; any other starts at
  // the second, even when the first is the only one sent.
  const std::string both = R"("arm64_full_download_link":"https://h/arm.zip",)"
                           R"("full_download_link":"https://h/full.zip",)"
                           R"("download_link":"https://h/plain.zip")";
  // A link that is empty, null, "<null>" or not a string counts as absent, and the next in order
  // is tried. The read fails only when none is left.
  const Case cases[] = {
      {"arm64 machine takes the arm64 link", both, true, "https://h/arm.zip"},
      {"other machines never read it", both, false, "https://h/full.zip"},
      {"arm64 link alone on another machine",
       R"("arm64_full_download_link":"https://h/arm.zip")", false, nullptr},
      {"arm64 link alone on arm64", R"("arm64_full_download_link":"https://h/arm.zip")", true,
       "https://h/arm.zip"},
      {"empty arm64 link falls through",
       R"("arm64_full_download_link":"","full_download_link":"https://h/full.zip")", true,
       "https://h/full.zip"},
      {"<null> arm64 link falls through",
       R"("arm64_full_download_link":"<null>","download_link":"https://h/plain.zip")", true,
       "https://h/plain.zip"},
      {"empty full link falls through",
       R"("full_download_link":"","download_link":"https://h/plain.zip")", false,
       "https://h/plain.zip"},
      {"null full link falls through",
       R"("full_download_link":null,"download_link":"https://h/plain.zip")", false,
       "https://h/plain.zip"},
      {"download link only", R"("download_link":"https://h/plain.zip")", false,
       "https://h/plain.zip"},
      {"relative link kept as it is", R"("download_link":"/files/Zarvek.zip")", false,
       "/files/Zarvek.zip"},
      {"no link", R"("number":"2.0")", false, nullptr},
      {"only unusable links",
       R"("full_download_link":"<null>","download_link":"","arm64_full_download_link":7)", true,
       nullptr},
      {"link of another kind", R"("download_link":{"url":"https://h/p"})", false, nullptr},
  };
  for (const Case& c : cases) {
    const Outcome out = Read(R"({"status":200,"data":{)" + c.data + "}}", c.arm64);
    if (c.link == nullptr) {
      EXPECT_FALSE(out.ok) << c.name;
      EXPECT_EQ(out.error, kNoLink) << c.name;
    } else {
      ASSERT_TRUE(out.ok) << c.name << ": " << out.error;
      EXPECT_EQ(out.info.urls, std::vector<std::string>{c.link}) << c.name;
    }
  }
}

// The version comes from the server, then from the configuration, and otherwise keeps the record's
// earlier value. The digest has no such last step: with nothing sent or configured it ends up
// empty, so "oldmd5" must not survive.
TEST(VersionResponseTest, VersionAndDigestFallBackToTheConfiguration) {
  struct Case {
    const char* name;
    std::string fields;
    const char* installVersion;
    const char* packageMd5;
    const char* version;
    const char* md5;
  };
  // Only strings count as sent: "number":3.1 without quotes is passed over, and the configured
  // "1.0" is used.
  const Case cases[] = {
      {"both sent", R"("number":"3.1","hash":"abc")", "1.0", "def", "3.1", "abc"},
      {"number as a JSON number", R"("number":3.1,"hash":"abc")", "1.0", "", "1.0", "abc"},
      {"number as a JSON number, nothing configured", R"("number":3)", "", "", "oldversion",
       ""},
      {"<null> hash", R"("number":"3.1","hash":"<null>")", "", "def", "3.1", "def"},
      {"<null> hash, nothing configured", R"("hash":"<null>")", "", "", "oldversion", ""},
      {"empty values", R"("number":"","hash":"")", "1.0", "def", "1.0", "def"},
      {"null values", R"("number":null,"hash":null)", "", "", "oldversion", ""},
  };
  for (const Case& c : cases) {
    const Outcome out =
        Read(R"({"data":{"download_link":"https://h/p.zip",)" + c.fields + "}}", false,
             c.installVersion, c.packageMd5);
    ASSERT_TRUE(out.ok) << c.name << ": " << out.error;
    EXPECT_EQ(out.info.version, c.version) << c.name;
    EXPECT_EQ(out.info.md5, c.md5) << c.name;
  }
}

// A SHA-256 is taken only as 64 hexadecimal digits; anything else is no
// digest at all, and an earlier record's value never survives a read.
TEST(VersionResponseTest, Sha256TakenOnlyAsSixtyFourHexDigits) {
  const std::string lower(64, 'a');
  // 22 characters and 42 more make exactly 64.
  const std::string mixed = "0123456789ABCDEFabcdef" + std::string(42, 'F');
  struct Case {
    const char* name;
    std::string fields;
    std::string sha256;
  };
  const Case cases[] = {
      {"lower case", R"(,"sha256":")" + lower + "\"", lower},
      {"mixed case kept as sent", R"(,"sha256":")" + mixed + "\"", mixed},
      {"absent", "", ""},
      {"63 digits", R"(,"sha256":")" + std::string(63, 'a') + "\"", ""},
      {"65 digits", R"(,"sha256":")" + std::string(65, 'a') + "\"", ""},
      {"a non-hex letter", R"(,"sha256":")" + std::string(63, 'a') + "g\"", ""},
      {"a number", R"(,"sha256":12)", ""},
      {"null", R"(,"sha256":null)", ""},
      {"<null>", R"(,"sha256":"<null>")", ""},
  };
  for (const Case& c : cases) {
    // Read is not used here, because it offers no way to plant an earlier sha256 in the record.
    Outcome out{false, "", kBefore};
    out.info.sha256 = "stale";
    InstallerConfig config;
    out.ok = ReadVersionResponse(R"({"data":{"download_link":"https://h/p.zip")" + c.fields + "}}",
                                 config, false, out.info, out.error);
    // An unusable SHA-256 does not fail the read; it only leaves the field empty.
    ASSERT_TRUE(out.ok) << c.name << ": " << out.error;
    EXPECT_EQ(out.info.sha256, c.sha256) << c.name;
  }
}

TEST(MacSystemInfoTest, Arm64MachineNames) {
  struct Case {
    const char* machine;
    bool arm64;
  };
  // The whole name must match, with its case: "arm64e" and "aarch64_be" merely begin with an
  // accepted name, and "ARM64" differs in case.
  const Case cases[] = {{"arm64", true},    {"aarch64", true}, {"x86_64", false},
                        {"arm64e", false},  {"ARM64", false},  {"armv7l", false},
                        {"aarch64_be", false}, {"", false}};
  for (const Case& c : cases)
    EXPECT_EQ(MacSystemInfo::IsArm64MachineName(c.machine), c.arm64) << c.machine;
}

}  // namespace
}  // namespace zarvek::installer
