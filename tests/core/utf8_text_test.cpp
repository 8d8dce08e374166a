// Text from outside made fit for JSON and for a terminal line.
#include "core/utf8_text.h"

#include <string>

#include <gtest/gtest.h>

namespace zarvek::installer {
namespace {

// UTF-8 bytes of U+FFFD, the replacement character that both tests expect in place of ill-formed
// input.
constexpr char kFffd[] = "\xef\xbf\xbd";

// The number of replacements matters: a cut-off but so far valid prefix gives one, so F0 9F 99
// before "x" becomes a single U+FFFD and the "x" survives. ED A0 80 gives three, because A0 may
// not follow ED and each byte then fails alone.
TEST(ValidUtf8, KeepsValidTextAndReplacesEachIllFormedPart) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::string r = kFffd;
  // Explicit lengths keep the embedded NUL, and split literals stop a hex escape from swallowing
  // the next letter, as in "\x80" "b".
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII and NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"two to four bytes", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x99\x82", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x99\x82"},
      {"last code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"stray continuation", "a\x80" "b", "a" + r + "b"},
      {"bytes never used", "\xc0\xc1\xf5\xff", r + r + r + r},
      {"overlong", "\xe0\x80\xaf", r + r + r},
      {"surrogate", "\xed\xa0\x80", r + r + r},
      {"past U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
      {"truncated at the end", "ok\xe6\x97", "ok" + r},
      {"truncated before ASCII", "\xf0\x9f\x99" "x", r + "x"},
      {"Latin-1 name", "Caf\xe9.app", "Caf" + r + ".app"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUtf8(c.input), c.expected) << c.name;
  }
}

// CR and LF get short escapes, other control bytes \x and two lowercase hex digits. A backslash
// passes unchanged, so the output cannot be reliably turned back into the input.
TEST(PrintableLine, WritesOutControlCharactersFromOutside) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain \xc3\xa9 text", "plain \xc3\xa9 text"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"line\r\nnext", "line\\r\\nnext"},
      {"tab\there", "tab\\x09here"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"back\\slash", "back\\slash"},
      {"bad \xff byte", std::string("bad ") + kFffd + " byte"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrintableLine(c.input), c.expected);
  }
}

}  // namespace
}  // namespace zarvek::installer
