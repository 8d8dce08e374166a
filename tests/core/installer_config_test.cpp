/*
 * Checks how a config.plist becomes an installer record, what a failed load leaves behind and how
 * the record forms its version address. Loader tests write a real file into a temporary folder,
 * load it and compare the record or the error text. The success and failure tables turn the record
 * into a map of field names to values, so a row names only what it cares about while a failure can
 * compare the whole map. Expected defaults are taken from the deployment constants, so a changed
 * host there needs no edit here.
 */
#include "core/installer_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>

#include "legacy_bundle_files.h"
#include "plist_builder.h"
#include "temp_dir.h"
#include "zarvek/deployment_settings.h"

namespace zarvek::installer {
namespace {

using testing::PlistArray;
using testing::PlistEntries;
using testing::TempDir;
using platform::PlistFormat;

using Fields = std::map<std::string, std::string>;

// The map is the basis of both the field checks and the untouched check, so a field missing from
// it escapes them. Add new record fields here.
Fields FieldsOf(const InstallerConfig& c) {
  return {{"version", c.version},         {"appName", c.appName},
          {"channel", c.channel},         {"installVersion", c.installVersion},
          {"eulaUrl", c.eulaUrl},         {"privacyUrl", c.privacyUrl},
          {"codesignIdentity", c.codesignIdentity},
          {"environment", c.environment}, {"appKey", c.appKey},
          {"clientType", c.clientType},   {"application", c.application},
          {"apiHost", c.apiHost},         {"payHost", c.payHost},
          {"downloadHost", c.downloadHost}, {"aesKey", c.aesKey},
          {"packageMd5", c.packageMd5}};
}

// The values the loader fills in for an environment, with the document
// addresses built from that environment's web site.
Fields EnvironmentFields(const deployment::EnvironmentSettings& env) {
  std::string pay = env.payHost;
  return {{"apiHost", env.apiHost},       {"payHost", pay},
          {"downloadHost", env.downloadHost}, {"appKey", env.appKey},
          {"aesKey", env.aesKey},         {"clientType", "mac"},
          {"application", "zarvek_mac"},
          {"eulaUrl", pay + "/p/terms-and-conditions?site_switch=auto"},
          {"privacyUrl", pay + "/p/privacy-policy?site_switch=auto"}};
}

// The base is taken by value, so the shared environment maps stay as they are. An entry in the
// second map replaces one of the same name or is added.
Fields Merge(Fields base, const Fields& over) {
  for (const auto& [k, v] : over) base[k] = v;
  return base;
}

// The name becomes the last part of the test name, so it must be unique in the table and made of
// letters and digits.
struct LoadCase {
  const char* name;
  PlistEntries entries;
  Fields expected;  // only the fields named here are checked
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of a dump
// of its bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadFromPlistTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadFromPlistTest, FillsFieldsAsSpecified) {
  const LoadCase& c = GetParam();
  // Each row runs in both encodings, since the loaded values must not depend on the form of the
  // file.
  for (PlistFormat format : {PlistFormat::kXml, PlistFormat::kBinary}) {
    TempDir dir;
    std::string path = dir / "config.plist";
    testing::WriteDictPlist(path, c.entries, format);
    InstallerConfig config;
    // A marker in place of an empty string shows that a successful load leaves the error text
    // alone, rather than clearing it.
    std::string error = "untouched";
    ASSERT_TRUE(InstallerConfig::LoadFromPlist(path, config, error)) << error;
    EXPECT_EQ(error, "untouched");
    // operator[] adds an empty value for an unknown name, so a misspelt field in a row that
    // expects an empty string would pass unnoticed.
    Fields actual = FieldsOf(config);
    for (const auto& [field, value] : c.expected)
      EXPECT_EQ(actual[field], value) << "field " << field
                                      << (format == PlistFormat::kXml ? " (XML)" : " (binary)");
  }
}

const Fields kProd = EnvironmentFields(deployment::kProdEnvironment);
const Fields kTest = EnvironmentFields(deployment::kTestEnvironment);
const Fields kDev = EnvironmentFields(deployment::kDevEnvironment);
// The two lengths stand on either side of the loader's limit: 4095 bytes is kept, while one byte
// more reads as if the key were absent and gives the default channel.
const std::string kLong4095(4095, 'v');
const std::string kLong4096(4096, 'v');

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadFromPlistTest,
    ::testing::Values(
        LoadCase{"OnlyDownloadHost",
                 {{"DownloadHost", std::string("https://dl.example")}},
                 Merge(kProd, {{"appName", "Zarvek.app"}, {"channel", "official"},
                               {"installVersion", "1.0.0"}, {"version", ""},
                               {"environment", "prod"}, {"codesignIdentity", ""},
                               {"packageMd5", ""}, {"downloadHost", "https://dl.example"}})},
        LoadCase{"EmptyFileUsesProduction", {}, kProd},
        LoadCase{"VersionFillsInstallVersion",
                 {{"Version", std::string("2.3.4")}},
                 {{"version", "2.3.4"}, {"installVersion", "2.3.4"}}},
        LoadCase{"InstallVersionWinsOverVersion",
                 {{"Version", std::string("2.3.4")}, {"InstallVersion", std::string("9.9")}},
                 {{"version", "2.3.4"}, {"installVersion", "9.9"}}},
        LoadCase{"EmptyAliasFallsThrough",
                 {{"ClientType", std::string("")},
                  {"X_ZQ_CLIENT_TYPE_VALUE", std::string("pc")}},
                 {{"clientType", "pc"}}},
        LoadCase{"WrongTypeReadsAsAbsent",
                 {{"Host", int64_t{42}}, {"HOST", std::string("https://api.example")},
                  {"Channel", true}, {"appName", PlistArray{}}},
                 {{"apiHost", "https://api.example"}, {"channel", "official"},
                  {"appName", "Zarvek.app"}}},
        LoadCase{"FirstAliasWins",
                 {{"ApiHost", std::string("https://a")}, {"Host", std::string("https://b")},
                  {"PayHost", std::string("")}, {"PAY_HOST", std::string("https://pay")},
                  {"Md5", std::string("abc")}, {"md5", std::string("def")},
                  {"Application", std::string("")},
                  {"X_ZQ_APPLICATION_VALUE", std::string("other_app")}},
                 {{"apiHost", "https://a"}, {"payHost", "https://pay"}, {"packageMd5", "abc"},
                  {"application", "other_app"},
                  {"eulaUrl", "https://pay/p/terms-and-conditions?site_switch=auto"},
                  {"privacyUrl", "https://pay/p/privacy-policy?site_switch=auto"}}},
        LoadCase{"KeysAreCaseSensitive",
                 {{"AppName", std::string("Other.app")}, {"channel", std::string("beta")},
                  {"downloadhost", std::string("https://x")}},
                 {{"appName", "Zarvek.app"}, {"channel", "official"},
                  {"downloadHost", deployment::kProdEnvironment.downloadHost}}},
        LoadCase{"TestEnvironment", {{"Environment", std::string("test")}},
                 Merge(kTest, {{"environment", "test"}})},
        LoadCase{"DevEnvironmentUsesTestKeys", {{"Environment", std::string("dev")}},
                 Merge(kDev, {{"environment", "dev"},
                              {"appKey", deployment::kTestEnvironment.appKey},
                              {"aesKey", deployment::kTestEnvironment.aesKey}})},
        LoadCase{"EnvironmentCaseDiffersMeansProduction",
                 {{"Environment", std::string("Test")}},
                 Merge(kProd, {{"environment", "Test"}})},
        LoadCase{"UnknownEnvironmentMeansProduction",
                 {{"Environment", std::string("staging")}},
                 Merge(kProd, {{"environment", "staging"}})},
        LoadCase{"FileValuesAreNeverReplaced",
                 {{"Environment", std::string("test")}, {"AppKey", std::string("k")},
                  {"AesKey", std::string("a")}, {"EULAUrl", std::string("https://terms")},
                  {"ClientType", std::string("pc")}, {"CodesignIdentity", std::string("Dev ID")}},
                 {{"appKey", "k"}, {"aesKey", "a"}, {"eulaUrl", "https://terms"},
                  {"clientType", "pc"}, {"codesignIdentity", "Dev ID"},
                  {"privacyUrl", std::string(deployment::kTestEnvironment.payHost) +
                                     "/p/privacy-policy?site_switch=auto"}}},
        LoadCase{"StringOf4095BytesIsKept", {{"Channel", kLong4095}}, {{"channel", kLong4095}}},
        LoadCase{"StringOf4096BytesReadsAsAbsent", {{"Channel", kLong4096}},
                 {{"channel", "official"}}},
        LoadCase{"Utf8ValuesKept",
                 {{"appName", std::string("Zärvek Ünïcode.app")},
                  {"Channel", std::string("渠道")}},
                 {{"appName", "Zärvek Ünïcode.app"}, {"channel", "渠道"}}}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

// These values differ from the loader's defaults, so a failed load that reset the record or filled
// in defaults would show in the comparison.
InstallerConfig Sentinel() {
  InstallerConfig c;
  c.appName = "Keep.app";
  c.channel = "keep";
  c.downloadHost = "https://keep";
  return c;
}

void ExpectUntouched(const InstallerConfig& c) {
  EXPECT_EQ(FieldsOf(c), FieldsOf(Sentinel()));
}

// The preparing step is a plain function pointer, so a lambda in the table must not capture
// anything; what it needs comes through the folder argument.
struct FailureCase {
  const char* name;
  // Prepares the file (or not) in dir and returns the path to load.
  std::string (*prepare)(const TempDir& dir);
  std::string error;  // empty: any text but the fixed ones
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class LoadFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(LoadFailureTest, FailsWithTextAndLeavesRecord) {
  const FailureCase& c = GetParam();
  TempDir dir;
  std::string path = c.prepare(dir);
  InstallerConfig config = Sentinel();
  std::string error;
  EXPECT_FALSE(InstallerConfig::LoadFromPlist(path, config, error));
  // For malformed data the wording is left open, but some text must be given and it must not be
  // one of the fixed messages, which would point to another kind of failure.
  if (c.error.empty()) {
    EXPECT_FALSE(error.empty());
    for (const char* fixed : {"Invalid config path.", "Failed to open config.plist.",
                              "Failed to read config.plist.", "Invalid config.plist.",
                              "config.plist root must be a dictionary."})
      EXPECT_NE(error, fixed);
  } else {
    EXPECT_EQ(error, c.error);
  }
  ExpectUntouched(config);
}

// The returned path lies inside the caller's folder, so it is valid only while that TempDir lives.
std::string WriteBytes(const TempDir& dir, const std::string& bytes) {
  std::string path = dir / "config.plist";
  testing::WriteFile(path, bytes);
  return path;
}

// A binary property list ends in a 32-byte trailer. Cutting 20 bytes leaves the opening signature
// intact but only 12 bytes of the trailer, so the file is recognisable yet cannot be decoded. The
// complete file has a separate name, so the one loaded is the cut copy.
std::string TruncatedBinary(const TempDir& dir) {
  std::string path = dir / "full.plist";
  testing::WriteDictPlist(path, {{"DownloadHost", std::string("https://x")}}, PlistFormat::kBinary);
  std::string bytes = testing::ReadFile(path);
  return WriteBytes(dir, bytes.substr(0, bytes.size() - 20));
}

// A missing file fails at opening, while a folder gets as far as reading, hence the different
// messages. The two wrong-root rows are well-formed property lists, so they reach the root check;
// the rows with an empty expected text do not hold a complete property list.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadFailureTest,
    ::testing::Values(
        FailureCase{"EmptyPath", [](const TempDir&) { return std::string(); },
                    "Invalid config path."},
        FailureCase{"MissingFile", [](const TempDir& d) { return d / "absent.plist"; },
                    "Failed to open config.plist."},
        FailureCase{"MissingFolder", [](const TempDir& d) { return d / "no/such/config.plist"; },
                    "Failed to open config.plist."},
        FailureCase{"PathIsAFolder", [](const TempDir& d) { return d.path(); },
                    "Failed to read config.plist."},
        FailureCase{"RootIsArray",
                    [](const TempDir& d) {
                      return WriteBytes(d,
                                        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>"
                                        "<string>x</string></array></plist>");
                    },
                    "config.plist root must be a dictionary."},
        FailureCase{"RootIsString",
                    [](const TempDir& d) {
                      return WriteBytes(d, "<plist version=\"1.0\"><string>x</string></plist>");
                    },
                    "config.plist root must be a dictionary."},
        FailureCase{"EmptyFile", [](const TempDir& d) { return WriteBytes(d, ""); }, ""},
        FailureCase{"NotAPlist", [](const TempDir& d) { return WriteBytes(d, "DownloadHost=x\n"); },
                    ""},
        FailureCase{"UnclosedXml",
                    [](const TempDir& d) {
                      return WriteBytes(d, "<plist version=\"1.0\"><dict><key>a</key>");
                    },
                    ""},
        FailureCase{"TruncatedBinary", TruncatedBinary, ""}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// The name must be a single path component. A slash anywhere refuses it, even at the end, and so
// do the exact names "." and "..", but "..app" passes because it merely begins with two dots.
TEST(LoadFromPlistMend, AppNameMustBeOneBundleFileName) {
  struct Row {
    std::string appName;
    bool accepted;
  };
  const Row rows[] = {{"Zarvek.app", true},    {"My App.app", true},  {"..app", true},
                      {"../Zarvek.app", false}, {"/Applications", false},
                      {"sub/Zarvek.app", false}, {".", false},        {"..", false},
                      {"Zarvek.app/", false}};
  for (const Row& row : rows) {
    TempDir dir;
    std::string path = dir / "config.plist";
    testing::WriteDictPlist(path, {{"appName", row.appName}});
    InstallerConfig config;
    std::string error;
    // The result is kept in a variable and checked with EXPECT, so one wrong row does not hide the
    // rows after it.
    bool ok = InstallerConfig::LoadFromPlist(path, config, error);
    EXPECT_EQ(ok, row.accepted) << row.appName;
    if (!row.accepted) {
      EXPECT_EQ(error, "config.plist appName must be a bundle file name.");
    }
  }
}

// A binary property list { appName = <value as a UTF-16 string> }, written
// byte by byte: a UTF-16 string may hold U+0000, which no builder passes on.
std::string BinaryPlistWithUtf16AppName(const std::u16string& value) {
  // Fills the eight bytes from the last to the first, taking the low byte each time: 3 becomes
  // seven zero bytes followed by 0x03.
  auto bigEndian64 = [](uint64_t v) {
    std::string bytes(8, '\0');
    for (std::size_t i = 8; i-- > 0; v >>= 8) bytes[i] = static_cast<char>(v & 0xFF);
    return bytes;
  };
  std::string bytes = "bplist00";
  bytes += "\xD1\x01\x02";  // object 0: a dictionary of one entry, key 1, value 2
  // The literal is split because a hex escape takes as many hex digits as follow; joined, the "a"
  // of appName would become part of the escape.
  bytes += "\x57" "appName";  // object 1: ASCII string of 7
  // The signature takes 8 bytes, the dictionary 3 and the key 8, so the value starts at offset 19
  // whatever the name is.
  const std::size_t valueOffset = bytes.size();
  // The low four bits hold the length in UTF-16 units, so 10 units give 0x6A. The value 15 there
  // means that the length follows separately, which this builder does not write.
  bytes += static_cast<char>(0x60 | value.size());  // object 2: UTF-16 string (under 15 units)
  // UTF-16 in this format is stored high byte first, so U+00E4 becomes 0x00 0xE4.
  for (char16_t unit : value) {
    bytes += static_cast<char>(unit >> 8);
    bytes += static_cast<char>(unit & 0xFF);
  }
  // The offset table has one byte for each object, in object order. For "Zarvek.app" it holds 8,
  // 11 and 19 and itself starts at 19 + 1 + 20 = 40.
  const std::size_t tableOffset = bytes.size();
  bytes += static_cast<char>(8);
  bytes += static_cast<char>(11);
  bytes += static_cast<char>(valueOffset);
  // The 32-byte trailer starts with six zero bytes. The two ones say that table offsets and object
  // references take one byte each, which matches the single bytes written above.
  bytes += std::string(6, '\0') + "\x01\x01";  // offset and reference sizes
  // Object count, index of the root object and start of the offset table, in the order the format
  // requires.
  bytes += bigEndian64(3) + bigEndian64(0) + bigEndian64(tableOffset);
  return bytes;
}

// A NUL inside appName would cut the name short at the system calls, so
// "..\0x" would name the install folder's parent. The property-list reader
// refuses such a string before the name is looked at.
TEST(LoadFromPlistMend, AppNameWithNulIsRefused) {
  struct Row {
    std::u16string appName;
    std::string loaded;  // the name as loaded; empty: refused
  };
  // Object 2 is the value's place in the file built above; changing the object order there changes
  // this text.
  const std::string nulRefused =
      "The binary property list has a string with a NUL character (object 2).";
  // The NUL rows pass an explicit length, since building from the literal alone would stop at the
  // NUL and leave just ".." or "Zarvek". The two plain rows show that the hand-made file is valid,
  // so the refusals come from the NUL and not from a broken layout.
  const Row rows[] = {{u"Zarvek.app", "Zarvek.app"},
                      {u"Z\u00e4rvek.app", "Z\u00e4rvek.app"},
                      {std::u16string(u"..\0x", 4), ""},
                      {std::u16string(u"Zarvek\0.app", 11), ""}};
  for (const Row& row : rows) {
    // The length identifies the row in a failure message without printing a name that may contain
    // a NUL.
    SCOPED_TRACE(row.appName.size());
    TempDir dir;
    std::string path = dir / "config.plist";
    testing::WriteFile(path, BinaryPlistWithUtf16AppName(row.appName));
    InstallerConfig config;
    std::string error;
    bool ok = InstallerConfig::LoadFromPlist(path, config, error);
    EXPECT_EQ(ok, !row.loaded.empty()) << error;
    if (ok) EXPECT_EQ(config.appName, row.loaded);
    else EXPECT_EQ(error, nulRefused);
  }
}

TEST(LoadFromPlistOfOtherPrograms, DictionariesWithoutOurKeysLoadDefaults) {
  // An old application Info.plist (old doctype, non-numeric version string),
  // a keyed archive in binary form and a plist library's own sample: all are
  // dictionaries without our keys, so the loader fills every default.
  TempDir dir;
  testing::WriteFile(dir / "Info.plist", testing::LegacyInfoPlist());
  testing::WriteFile(dir / "keyedobjects.nib", testing::KeyedArchiveBinaryPlist());
  // The last path is a data file found through a macro that the build must define; the other two
  // are written just above and last as long as the folder.
  for (const std::string& path : {dir / "Info.plist", dir / "keyedobjects.nib",
                                 std::string(ZARVEK_TEST_DATA_DIR) +
                                     "/libplist/test-data/data.bplist"}) {
    InstallerConfig config;
    std::string error;
    ASSERT_TRUE(InstallerConfig::LoadFromPlist(path, config, error)) << path << ": " << error;
    // The old Info.plist does carry a CFBundleName, so the default here also shows that such a key
    // is not taken for the application name.
    EXPECT_EQ(config.appName, "Zarvek.app");
    EXPECT_EQ(config.downloadHost, deployment::kProdEnvironment.downloadHost);
  }
}

// Query values are percent-encoded, with a space as %20 and not as a plus sign: "a b&c" becomes
// a%20b%26c. The host is put in front unchanged, so its trailing slash gives a double slash. An
// empty host, application or client type yields an empty address, while an empty channel stays as
// "channel=".
TEST(BuildVersionLatestUrl, ComposesAndEncodes) {
  struct Row {
    const char* name;
    std::string apiHost, application, channel, clientType;
    std::string expected;
  };
  const Row rows[] = {
      {"Plain", "https://api", "zarvek_mac", "official", "mac",
       "https://api/api/v1/version/latest?application=zarvek_mac&channel=official&client_type=mac"},
      {"Encoded", "https://api", "a/b", "a b&c", "m=1",
       "https://api/api/v1/version/latest?application=a%2Fb&channel=a%20b%26c&client_type=m%3D1"},
      {"EmptyChannel", "https://api", "app", "", "mac",
       "https://api/api/v1/version/latest?application=app&channel=&client_type=mac"},
      {"TrailingSlashKept", "https://api/", "app", "c", "mac",
       "https://api//api/v1/version/latest?application=app&channel=c&client_type=mac"},
      {"EmptyApiHost", "", "app", "c", "mac", ""},
      {"EmptyApplication", "https://api", "", "c", "mac", ""},
      {"EmptyClientType", "https://api", "app", "c", "", ""},
  };
  for (const Row& row : rows) {
    // The fields are set directly and no file is loaded, so the loader's defaults cannot fill the
    // empty ones before the address is built.
    InstallerConfig c;
    c.apiHost = row.apiHost;
    c.application = row.application;
    c.channel = row.channel;
    c.clientType = row.clientType;
    EXPECT_EQ(c.BuildVersionLatestUrl(), row.expected) << row.name;
  }
}

}  // namespace
}  // namespace zarvek::installer
