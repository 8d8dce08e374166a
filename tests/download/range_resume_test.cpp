// What an answer to a resumed request means for the kept bytes, over the
// answers a server may really give: each row is one answer's status and
// headers, as libcurl hands them over.
#include <gtest/gtest.h>

#include <string>

#include "download/range_resume.h"

namespace zarvek::installer {
namespace {

constexpr std::int64_t kKept = 1000;
constexpr std::int64_t kTotal = 5000;
const std::string kETag = "\"abc-1\"";

TEST(RangeResumeTest, AnswersToAResumedRequest) {
  struct Case {
    const char* name;
    long status;
    const char* contentRange;  // "" for none
    std::string etag;          // of the answer, "" for none
    AnswerUse use;
  };
  const Case cases[] = {
      {"the rest, as asked", 206, "bytes 1000-4999/5000", kETag, AnswerUse::kAppend},
      {"the rest without an ETag", 206, "bytes 1000-4999/5000", "", AnswerUse::kAppend},
      {"unit in capitals", 206, "BYTES 1000-4999/5000", kETag, AnswerUse::kAppend},
      {"another start", 206, "bytes 0-4999/5000", kETag, AnswerUse::kStartOver},
      {"a start beyond the kept bytes", 206, "bytes 1001-4999/5000", kETag, AnswerUse::kStartOver},
      {"another total", 206, "bytes 1000-5999/6000", kETag, AnswerUse::kStartOver},
      {"only part of the rest", 206, "bytes 1000-1999/5000", kETag, AnswerUse::kStartOver},
      {"another package's ETag", 206, "bytes 1000-4999/5000", "\"abc-2\"", AnswerUse::kStartOver},
      {"no Content-Range (several ranges)", 206, "", kETag, AnswerUse::kStartOver},
      {"an unknown total", 206, "bytes 1000-4999/*", kETag, AnswerUse::kStartOver},
      {"garbage", 206, "bytes 1000-x/5000", kETag, AnswerUse::kStartOver},
      {"the whole package again", 200, "", "\"abc-2\"", AnswerUse::kWhole},
      {"range not satisfiable", 416, "bytes */5000", kETag, AnswerUse::kStartOver},
      {"not found", 404, "", "", AnswerUse::kNotPackage},
      {"server error", 503, "", "", AnswerUse::kNotPackage},
  };
  const ResumePoint asked{kKept, kTotal, kETag};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangeAnswer answer;
    answer.status = c.status;
    answer.etag = c.etag;
    ParseContentRange(c.contentRange, answer);
    EXPECT_EQ(JudgeAnswer(answer, &asked), c.use);
  }
}

// Without a kept prefix nothing is appended and a 416 is only an error.
TEST(RangeResumeTest, AnswersToARequestForTheWholePackage) {
  RangeAnswer answer;
  for (const long status : {200L, 203L, 206L}) {
    answer.status = status;
    EXPECT_EQ(JudgeAnswer(answer, nullptr), AnswerUse::kWhole) << status;
  }
  for (const long status : {304L, 404L, 416L, 500L}) {
    answer.status = status;
    EXPECT_EQ(JudgeAnswer(answer, nullptr), AnswerUse::kNotPackage) << status;
  }
}

// A range may be asked again only for the same bytes: a strong ETag names
// them, else the modification date; a weak tag never does.
TEST(RangeResumeTest, ValidatorForIfRange) {
  struct Case {
    const char* etag;
    const char* lastModified;
    const char* validator;
  };
  const Case cases[] = {
      {"\"abc\"", "Fri, 18 Dec 2026 10:00:00 GMT", "\"abc\""},
      {"", "Fri, 18 Dec 2026 10:00:00 GMT", "Fri, 18 Dec 2026 10:00:00 GMT"},
      {"W/\"abc\"", "Fri, 18 Dec 2026 10:00:00 GMT", "Fri, 18 Dec 2026 10:00:00 GMT"},
      {"W/\"abc\"", "", ""},
      {"abc", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    RangeAnswer answer;
    answer.etag = c.etag;
    answer.lastModified = c.lastModified;
    EXPECT_EQ(ResumeValidator(answer), c.validator) << c.etag << " / " << c.lastModified;
  }
}

}  // namespace
}  // namespace zarvek::installer
