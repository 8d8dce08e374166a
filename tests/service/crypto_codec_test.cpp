/*
 * Checks the codec and digest functions against published vectors, then against input they must
 * refuse. The two hex helpers turn vector text into raw bytes for the calls and results back into
 * text, so a failed comparison prints readably. Encoding and encryption are mostly checked in both
 * directions, while refusals must return false and, in several cases, give a reason in `error`.
 * The tests share no state; the file digest test makes its own temporary folder.
 */
#include "crypto_codec.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <random>

namespace zarvek::service {
namespace {

std::string FromHex(const std::string& hex) {
  std::string out;
  // Steps two digits at a time. The bound `i + 1 < size` avoids underflow on an empty string and
  // drops a lone last digit.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string ToHex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // `unsigned char` keeps bytes from 0x80 up positive, so both table indexes stay within 0 to 15:
  // 0xf5 gives index 15, then 5, hence "f5".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// NIST SP 800-38A, F.2.5 CBC-AES256.Encrypt.
TEST(CryptoCodec, AesCbcMatchesPublishedVector) {
  const std::string key = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::string iv = FromHex("000102030405060708090a0b0c0d0e0f");
  const std::string plain = FromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string expected =
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";
  std::string cipher, error;
  ASSERT_TRUE(AesCbcEncryptNoPadding(key, iv, plain, &cipher, &error)) << error;
  EXPECT_EQ(ToHex(cipher), expected);

  // With padding the four blocks come first, followed by one block of padding,
  // and decryption gives the plaintext back.
  std::string padded, back;
  ASSERT_TRUE(AesCbcEncrypt(key, iv, plain, &padded, &error)) << error;
  EXPECT_EQ(ToHex(padded.substr(0, 64)), expected);
  // The plaintext is already 64 bytes, a whole number of 16-byte blocks, yet padding still adds a
  // full block: 64 + 16 = 80.
  EXPECT_EQ(padded.size(), 80u);
  ASSERT_TRUE(AesCbcDecrypt(key, iv, padded, &back, &error)) << error;
  EXPECT_EQ(back, plain);
}

TEST(CryptoCodec, DecryptRejectsWrongKeyLengthsAndBadPadding) {
  const std::string key(32, 'k'), iv(16, 'i');
  std::string cipher, plain, error;
  ASSERT_TRUE(AesCbcEncrypt(key, iv, "{\"event\":\"ins_open\"}", &cipher, &error));
  EXPECT_FALSE(AesCbcDecrypt(std::string(31, 'k'), iv, cipher, &plain, &error));
  EXPECT_FALSE(AesCbcDecrypt(std::string(33, 'k'), iv, cipher, &plain, &error));
  EXPECT_FALSE(AesCbcDecrypt(key, std::string(15, 'i'), cipher, &plain, &error));
  // The 20-byte text is padded to 32 bytes, so the last byte belongs to the block that holds the
  // padding. Key, IV and text are fixed, so the damaged block decrypts to the same bytes on each
  // run.
  std::string damaged = cipher;
  damaged.back() = static_cast<char>(damaged.back() ^ 0x5A);  // breaks the padding block
  EXPECT_FALSE(AesCbcDecrypt(key, iv, damaged, &plain, &error));
  EXPECT_NE(error.find("padding"), std::string::npos) << error;
}

TEST(CryptoCodec, Base64FollowsRfc4648) {
  // RFC 4648 section 10 test vectors.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(plain), encoded) << plain;
    std::string decoded, error;
    EXPECT_TRUE(Base64Decode(encoded, &decoded, &error)) << encoded << ": " << error;
    EXPECT_EQ(decoded, plain) << encoded;
  }
  // 0xfb 0xff splits into the six-bit values 62, 63 and 60, which covers both non-alphanumeric
  // symbols, '+' and '/'.
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
}

TEST(CryptoCodec, Base64DecodeIsStrict) {
  // "Zh==" and "Zm9=" have a correct length and alphabet, but the bits left over under the padding
  // are not zero: 'h' is 33, where "Zg==" has 'g', 32.
  const char* bad[] = {"Zg=",  "Zg", "Z===", "Zm9v\n", "Zm 9", "Zg==Zg==", "Zh==", "Zm9=",
                       "=Zm9", "Zm-_", "Zm9vYg=a"};
  for (const char* text : bad) {
    std::string decoded, error;
    EXPECT_FALSE(Base64Decode(text, &decoded, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(CryptoCodec, Utf8Check) {
  EXPECT_TRUE(IsValidUtf8("plain ASCII"));
  EXPECT_TRUE(IsValidUtf8("\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(IsValidUtf8("\xff"));
  EXPECT_FALSE(IsValidUtf8("\xe4\xb8"));          // cut short
  EXPECT_FALSE(IsValidUtf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));      // surrogate
}

TEST(CryptoCodec, Digests) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A file is read in pieces of 64 KiB: sizes at and beside the piece boundary
// give the digests of the whole bytes; a missing file or a folder gives a reason.
TEST(CryptoCodec, FileDigestsMatchTheWholeBytes) {
  const zarvek::testing::TempDir dir;
  // The fixed seed gives the same file contents on each run, so a failure can be repeated.
  std::mt19937 gen(3);
  for (const std::size_t size : {0, 1, 65535, 65536, 65537, 3 * 65536}) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(gen() & 0xFF);
    const std::string path = dir / ("file-" + std::to_string(size));
    zarvek::testing::WriteFile(path, bytes);
    FileDigests digests;
    std::string error;
    ASSERT_TRUE(DigestFile(path, &digests, &error)) << size << ": " << error;
    EXPECT_EQ(digests.md5, Md5Hex(bytes)) << size;
    EXPECT_EQ(digests.sha256, Sha256Hex(bytes)) << size;
  }
  for (const std::string& path : {dir / "missing", dir.path()}) {
    FileDigests digests;
    std::string error;
    EXPECT_FALSE(DigestFile(path, &digests, &error)) << path;
    EXPECT_NE(error.find(path), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace zarvek::service
