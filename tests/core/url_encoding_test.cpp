#include <gtest/gtest.h>

#include <string>

#include "core/installer_config.h"

namespace zarvek::installer {
namespace {

TEST(UrlEncodeQueryComponent, KeepsOnlyUnreservedAscii) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c", "a%20b%26c"},
      {"!*'();:@&=+$,/?%#[]", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\x01\x7f", "%01%7F"},
      {"é", "%C3%A9"},
      {"渠道", "%E6%B8%A0%E9%81%93"},
      {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},
  };
  for (const Row& row : rows) EXPECT_EQ(UrlEncodeQueryComponent(row.in), row.out) << row.in;
}

TEST(UrlEncodeQueryComponent, InvalidUtf8IsLeftUnencoded) {
  const std::string rows[] = {
      "a b\xff",          // byte never valid
      "\xC3",             // truncated sequence
      "\xC0\xAF",         // overlong "/"
      "\xED\xA0\x80",     // surrogate
      "\xF4\x90\x80\x80", // above U+10FFFF
      "x\x80y",           // lone continuation byte
  };
  for (const std::string& row : rows) EXPECT_EQ(UrlEncodeQueryComponent(row), row);
}

TEST(UrlEncodeQueryComponent, OverlongResultIsLeftUnencoded) {
  // 1365 spaces encode to 4095 bytes (fits); one more needs 4098.
  std::string fits(1365, ' ');
  EXPECT_EQ(UrlEncodeQueryComponent(fits).size(), 4095u);
  std::string tooLong(1366, ' ');
  EXPECT_EQ(UrlEncodeQueryComponent(tooLong), tooLong);
  std::string plain(5000, 'a');  // long, but nothing to escape: over 4095 all the same
  EXPECT_EQ(UrlEncodeQueryComponent(plain), plain);
}

}  // namespace
}  // namespace zarvek::installer
