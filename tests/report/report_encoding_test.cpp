/*
 * Checks the encoders that turn report data into request text: Base64, AES-256-CBC, JSON string
 * escaping and the operating-system string. Most tests are tables of inputs with fixed expected
 * outputs, and no test shares state with another, so they can run in any order. FromHex turns
 * readable constants into raw bytes for the cipher, and ToHex makes results and failing inputs
 * printable.
 */
#include <gtest/gtest.h>

#include <string>

#include "report/report_encoding.h"
#include "report/system_info.h"

namespace zarvek::installer {
namespace {

// Reads two digits per byte, so "6bc1" gives 0x6b and 0xc1. A leftover odd digit is dropped, and
// std::stoi throws when a pair does not start with a hex digit.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The byte must be unsigned: 0xfb in a signed char would be negative and index outside kDigits.
  // Here it gives 15 and 11, hence "fb".
  for (const unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

TEST(Base64Encode, Rfc4648VectorsAndBothSpecialCharacters) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // "\xfb\xff" splits into the 6-bit values 62, 63 and 60, which are '+', '/' and '8', plus one
  // '='. The NUL input needs its explicit length, or it would be an empty string.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\0\0", 3), "AAAA"},
      {"\xfb\xff", "+/8="},
      {"\xff\xff\xff\xff", "/////w=="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.input), c.expected) << "input hex " << ToHex(c.input);
  }
}

TEST(Base64Encode, LongInputHasNoLineBreaks) {
  const std::string input(300, '\x5a');
  const std::string encoded = Base64Encode(input);
  // 300 bytes are 100 whole groups of three, so 400 characters without padding.
  EXPECT_EQ(encoded.size(), (input.size() + 2) / 3 * 4);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
}

// NIST SP 800-38A, F.2.5 CBC-AES256.Encrypt: four blocks whose ciphertext is
// the published one, then the full padding block that PKCS#7 adds.
TEST(EncryptAes256Cbc, NistCbcAes256VectorThenPaddingBlock) {
  const std::string key =
      FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::string iv = FromHex("000102030405060708090a0b0c0d0e0f");
  const std::string plaintext = FromHex(
      "6bc1bee22e409f96e93d7e117393172a"
      "ae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52ef"
      "f69f2445df4f9b17ad2b417be66c3710");
  const std::string nistCiphertext =
      "f58c4c04d6e5f1ba779eabfb5f7bfbd6"
      "9cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461"
      "b2eb05e2c39be9fcda6c19078c6a9d1b";

  const std::string ciphertext = ToHex(EncryptAes256Cbc(key, iv, plaintext));
  // 64 plaintext bytes plus 16 of padding, two digits each. It stops the test here because
  // substr(128) throws on a shorter string.
  ASSERT_EQ(ciphertext.size(), 2u * 80);
  EXPECT_EQ(ciphertext.substr(0, 128), nistCiphertext);
  EXPECT_EQ(ciphertext.substr(128), "3f461796d6b0d6b2e0c2a72b4d80e644");
}

TEST(EncryptAes256Cbc, PadsEveryLengthToTheNextWholeBlock) {
  const std::string key(32, 'k');
  const std::string iv(16, 'i');
  // Lengths 0 and 15 give 16 bytes, 16 and 17 give 32, and 100 gives 112.
  for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 100u}) {
    EXPECT_EQ(EncryptAes256Cbc(key, iv, std::string(length, 'p')).size(), (length / 16 + 1) * 16)
        << "plaintext length " << length;
  }
}

TEST(EncryptAes256Cbc, KeyOrIvOfAnyOtherLengthGivesNothing) {
  struct Case {
    std::size_t keyBytes;
    std::size_t ivBytes;
  };
  // A 16-byte key would suit AES-128, yet it is refused too.
  const Case cases[] = {{31, 16}, {33, 16}, {0, 16}, {16, 16}, {32, 15}, {32, 17}, {32, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(EncryptAes256Cbc(std::string(c.keyBytes, 'k'), std::string(c.ivBytes, 'i'), "{}"),
              "")
        << "key " << c.keyBytes << " bytes, iv " << c.ivBytes << " bytes";
  }
}

// Invalid UTF-8 becomes U+FFFD first: a JSON string holds only valid text.
TEST(JsonEscape, EscapesQuotesBackslashesAndControlsAndMendsInvalidUtf8) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Stray bytes are replaced one by one, but the cut sequence e6 97 becomes a single U+FFFD, and
  // the quote after it is still escaped.
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\dir\\", "C:\\\\dir\\\\"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("\0", 1), "\\u0000"},
      {"\x01\x08\x0b\x0c\x1f", "\\u0001\\u0008\\u000b\\u000c\\u001f"},
      {"\x1b[0m", "\\u001b[0m"},
      {" ~\x7f", " ~\x7f"},
      {"a/b", "a/b"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82"},
      {"\x80\xfe\xff", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"entry-\xc3(.app", "entry-\xef\xbf\xbd(.app"},
      {"\xe6\x97\"", "\xef\xbf\xbd\\\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonEscape(c.input), c.expected) << "input hex " << ToHex(c.input);
  }
}

TEST(SystemInfo, KeepsTheDesktopFormWithTheRunningVersion) {
  EXPECT_EQ(FormatSystemInfo({14, 5, 0}), "macOS 14.5.0");
  EXPECT_EQ(FormatSystemInfo({}), "macOS 0.0.0");
  // Linux gives no desktop-system version.
  EXPECT_EQ(SystemInfoString(), "macOS 0.0.0");
}

}  // namespace
}  // namespace zarvek::installer
