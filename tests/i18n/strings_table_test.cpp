// The .strings reader over real tables from other projects, over whole
// tables in the forms applications ship, and over hand-made broken inputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/plist_file.h"
#include "legacy_bundle_files.h"
#include "platform/strings_table.h"
#include "temp_bundle.h"

namespace zarvek::installer::platform {
namespace {

namespace fs = std::filesystem;
using zarvek::testing::ReadFile;

std::string TestData(const std::string& relative) {
  return std::string(ZARVEK_TEST_DATA_DIR) + "/" + relative;
}

// Writes the code units one by one without checking them, so a test can also build malformed text
// such as a lone surrogate. U+4E2D becomes 2D 4E in little-endian order and 4E 2D in big-endian. A
// character above U+FFFF is already two units in the input and gives four bytes.
std::string Utf16(const std::u16string& text, bool bigEndian, bool bom = true) {
  // The mark is U+FEFF in the chosen byte order. Leaving it out lets a case show what the reader
  // does with UTF-16 that does not announce itself.
  std::string bytes = bom ? (bigEndian ? "\xFE\xFF" : "\xFF\xFE") : "";
  for (char16_t unit : text) {
    char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
    bytes += bigEndian ? hi : lo;
    bytes += bigEndian ? lo : hi;
  }
  return bytes;
}

// The expected content of one table file. The path is relative, and each test joins it to its own
// root: the test data folder or a temporary directory.
struct RealTable {
  std::string file;
  // The number of entries in the whole table, which catches lost or invented entries that the
  // samples would miss.
  std::size_t entries;
  std::vector<std::pair<std::string, std::string>> samples;
};

// Tables from other projects, kept in the repository's test data.
const RealTable kRealTables[] = {
    // UTF-16BE with byte-order mark, and the legacy zh_TW folder.
    {"chmox/zh_TW.lproj/CHMDocument.strings", 13, {{"Content", "內容"}, {"+", "+"}}},
    {"chmox/zh_TW.lproj/Localizable.strings", 6, {{"chmox.search", "搜尋"}}},
    {"chmox/en.lproj/InfoPlist.strings", 5,
     {{"CFBundleShortVersionString", "0.4ß"},
      {"com.microsoft.windows.compiled-html", "Compiled HTML"}}},
    // Quoted and unquoted values in many scripts.
    {"libplist/test-data/test.strings", 12,
     {{"BAR", "Foo"}, {"ENTRY5", "الْعَرَبيّة"}, {"ENTRY6", "עִבְרִית"}, {"ENTRY8", "हिन्दी"}}},
    // Property lists: a dictionary of strings; containers are skipped.
    {"libplist/test-data/order.plist", 0, {}},
    {"libplist/test-data/order.bplist", 0, {}},
};

TEST(StringsTableTest, ReadsRealTables) {
  for (const RealTable& row : kRealTables) {
    SCOPED_TRACE(row.file);
    StringsTable table;
    std::string error;
    // A refusal ends the test here, with the reader's error text, before the count and samples are
    // compared.
    ASSERT_TRUE(ReadStringsTableFile(TestData(row.file), table, error)) << error;
    EXPECT_EQ(table.size(), row.entries);
    for (const auto& [key, value] : row.samples) {
      // Looks the key up with find, because a subscript would add a missing key with an empty
      // value and hide the difference between absent and empty.
      auto found = table.find(key);
      ASSERT_NE(found, table.end()) << key;
      EXPECT_EQ(found->second, value) << key;
    }
  }
}

struct MadeTable {
  RealTable table;  // file relative to the bundle's Resources
  // The exact file content, already encoded, so UTF-8, UTF-16 and property-list tables can share
  // one list.
  std::string bytes;
};

// Whole tables in the forms that shipped applications carry: what the
// platform's string extractor and interface compiler write (UTF-16LE with a
// byte-order mark, "Class = ...; ObjectID = ..." comments), translators'
// UTF-8 tables in right-to-left and CJK scripts with escapes and printf
// placeholders, a one-byte table, and a 2003 bundle's CRLF table and
// Info.plist.
std::vector<MadeTable> MadeTables() {
  // Escapes are doubled: "\\n" here puts a backslash and an n in the file, which the reader must
  // turn into the line break shown in the sample. Comments hold text that looks like entries, such
  // as title = "Quit Sample"; the count of 3 for MainMenu.strings holds only if they are skipped.
  // The Arabic table has five entries but two samples. A file with just a line break is a valid
  // table with no entries.
  return {
      {{"ar.lproj/Localizable.strings", 5,
        {{"general.ok", "حسناً"},
         {"alert.unsupported", "الملف \"%@\" غير مدعوم.\nجرّب ملفاً آخر."}}},
       "/* Generic */\n"
       "\"general.ok\" = \"حسناً\";\n"
       "\"general.cancel\" = \"إلغاء\";\n\n"
       "/* Alerts */\n"
       "\"alert.title_error\" = \"خطأ\";\n"
       "\"alert.unsupported\" = \"الملف \\\"%@\\\" غير مدعوم.\\nجرّب ملفاً آخر.\";\n"
       "// Counted\n"
       "\"playlist.count\" = \"%d عنصر\";\n"},
      {{"zh-Hant.lproj/Localizable.strings", 2,
        {{"general.ok", "確定"}, {"alert.delete", "要刪除「%1$@」中的 %2$d 個項目嗎？"}}},
       "\"general.ok\" = \"確定\";\n"
       "\"alert.delete\" = \"要刪除「%1$@」中的 %2$d 個項目嗎？\";\n"},
      {{"he.lproj/InfoPlist.strings", 1,
        {{"NSHumanReadableCopyright", "זכויות יוצרים © 2003-2024\nדוגמה בע״מ."}}},
       "/* Localized versions of Info.plist keys */\n\n"
       "NSHumanReadableCopyright = \"זכויות יוצרים © 2003-2024\\nדוגמה בע״מ.\";\n"},
      {{"Base.lproj/InfoPlist.strings", 0, {}}, "\n"},
      {{"en.lproj/MainMenu.strings", 3,
        {{"4sb-4s-VLi.title", "Quit Sample"}, {"AYu-sK-qS6.title", "Main Menu"}}},
       "\n/* Class = \"NSMenuItem\"; title = \"Quit Sample\"; ObjectID = \"4sb-4s-VLi\"; */\n"
       "\"4sb-4s-VLi.title\" = \"Quit Sample\";\n\n"
       "/* Class = \"NSMenu\"; title = \"Main Menu\"; ObjectID = \"AYu-sK-qS6\"; */\n"
       "\"AYu-sK-qS6.title\" = \"Main Menu\";\n\n"
       "/* Class = \"NSMenuItem\"; title = \"Hide Others\"; ObjectID = \"Vdr-fp-XzO\"; */\n"
       "\"Vdr-fp-XzO.title\" = \"Hide Others\";\n"},
      {{"fa.lproj/Main.strings", 1, {{"a1B-2c-3De.title", "حذف %@"}}},
       "\n/* Class = \"NSTextFieldCell\"; title = \"Remove %@\"; ObjectID = \"a1B-2c-3De\"; */\n"
       "\"a1B-2c-3De.title\" = \"حذف %@\";\n"},
      {{"ja.lproj/Localizable.strings", 3,
        {{"Cancel", "キャンセル"},
         {"Canceling operation...", "中止しています…"},
         {"%1$@ of %2$@ removed", "%2$@ 中 %1$@ を削除しました"}}},
       Utf16(u"/* No comment provided by engineer. */\n"
             u"\"Cancel\" = \"キャンセル\";\n\n"
             u"/* No comment provided by engineer. */\n"
             u"\"Canceling operation...\" = \"中止しています…\";\n\n"
             u"/* No comment provided by engineer. */\n"
             u"\"%1$@ of %2$@ removed\" = \"%2$@ 中 %1$@ を削除しました\";\n",
             false)},
      {{"tr.lproj/InfoPlist.strings", 3,
        {{"CFBundleDisplayName", "Sample"},
         {"NSHumanReadableCopyright", "Telif hakkı 2003 Örnek.\nTüm hakları saklıdır."}}},
       Utf16(u"/* Localized versions of Info.plist keys */\n\n"
             u"CFBundleName = \"Sample\";\n"
             u"CFBundleDisplayName = \"Sample\";\n"
             u"NSHumanReadableCopyright = \"Telif hakkı 2003 Örnek.\\nTüm hakları saklıdır.\";\n",
             false)},
      {{"English.lproj/InfoPlist.strings", 4,
        {{"CFBundleName", "Sample"}, {"NSHumanReadableCopyright", "Copyright 2003 Example"}}},
       zarvek::testing::LegacyInfoPlistStrings()},
      {{"Info.plist", 12,
        {{"CFBundleDevelopmentRegion", "English"}, {"CFBundleShortVersionString", "Sample 1.5"}}},
       zarvek::testing::LegacyInfoPlist()},
  };
}

TEST(StringsTableTest, ReadsTablesInTheFormsApplicationsShip) {
  zarvek::testing::TempDir dir;
  for (const MadeTable& made : MadeTables()) {
    const RealTable& row = made.table;
    SCOPED_TRACE(row.file);
    // The relative paths in the list all differ, so the tables can share one directory without
    // overwriting each other.
    zarvek::testing::WriteFile(dir / row.file, made.bytes);
    StringsTable table;
    std::string error;
    // The reader gets no hint of the encoding or format from the test, only the path and the bytes
    // behind it.
    ASSERT_TRUE(ReadStringsTableFile(dir / row.file, table, error)) << error;
    EXPECT_EQ(table.size(), row.entries);
    for (const auto& [key, value] : row.samples) {
      auto found = table.find(key);
      ASSERT_NE(found, table.end()) << key;
      EXPECT_EQ(found->second, value) << key;
    }
  }
}

// The same dictionary as an XML and as a binary property list.
TEST(StringsTableTest, BinaryPropertyListGivesTheSameEntries) {
  testing::TempBundle scratch;
  // The XML and the binary file need different names, because the first is read again after its
  // entries have been taken.
  std::string xmlPath = scratch.resourcePath() + "/Info.strings.xml";
  zarvek::testing::WriteFile(xmlPath, zarvek::testing::LegacyInfoPlist());
  StringsTable fromXml;
  std::string error;
  ASSERT_TRUE(ReadStringsTableFile(xmlPath, fromXml, error)) << error;
  // Makes sure there is something to compare; two empty tables would also be equal at the end.
  ASSERT_EQ(fromXml.size(), 12u);

  // Reads the file a second time as a property-list tree, since the flat string table cannot be
  // written back as a property list with its non-string values.
  PlistReadResult read = ReadPlistFile(xmlPath);
  ASSERT_EQ(read.status, PlistReadStatus::kOk);
  std::string binaryPath = scratch.resourcePath() + "/Info.strings";
  // Only a plain pointer is passed, so read must keep the tree alive until the write has finished.
  ASSERT_TRUE(WritePlistFile(binaryPath, read.root.get(), PlistFormat::kBinary, error)) << error;
  // Checks the signature of the file just written. If it were XML again, the comparison below
  // would pass without the binary reader having run.
  ASSERT_EQ(ReadFile(binaryPath).substr(0, 8), "bplist00");

  StringsTable fromBinary;
  ASSERT_TRUE(ReadStringsTableFile(binaryPath, fromBinary, error)) << error;
  // Compares all keys and values, so text that changed in the binary round trip is found as well
  // as missing entries.
  EXPECT_EQ(fromBinary, fromXml);
}

// One input given to the parser in memory, with either the entries it must yield or the error it
// must report.
struct InputCase {
  const char* name;
  // A plain literal ends at its first NUL byte, so rows that need such bytes build them with Utf16
  // or append them as a std::string.
  std::string bytes;
  bool accepted;
  // Compared as a whole, so an accepted input must yield these entries and no others.
  StringsTable entries;  // when accepted
  // Searched for inside the message, so a row can pin down the line or byte that matters without
  // fixing the full wording.
  const char* error;     // when refused: a part of the error text
};

// Leaves the plist element open; each row adds its own content and closing tag, or omits the end
// to make a broken file.
const char kXmlHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";

// Byte offsets count from zero and include the byte-order mark: the lone surrogate at byte 16
// follows 2 bytes of mark and 7 units of 2 bytes, and the bad UTF-8 byte follows 7 single bytes.
// Lines count from one, and an unterminated string is reported where it opens. Cutting UTF-16 to
// 19 bytes leaves 17 after the mark, half a unit too many. Without a mark the text is read
// bytewise, so a NUL follows the closing quote of the key, where '=' or ';' is expected.
std::vector<InputCase> InputCases() {
  return {
      // Accepted forms.
      {"empty file", "", true, {}, ""},
      {"comments only", "/* header */\n// note\n", true, {}, ""},
      {"line comment at the very end", "\"a\" = \"b\"; // done", true, {{"a", "b"}}, ""},
      {"line comments in a file with CR line ends",
       "// header\r\"a\" = \"b\"; // note\r\"c\" = \"d\";\r", true, {{"a", "b"}, {"c", "d"}}, ""},
      {"line comment ended by U+2028 and U+2029",
       "// one\u2028\"a\" = \"b\"; // two\u2029\"c\" = \"d\";", true, {{"a", "b"}, {"c", "d"}}, ""},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF\"a\" = \"b\";", true, {{"a", "b"}}, ""},
      {"key alone maps to itself", "\"OK\";", true, {{"OK", "OK"}}, ""},
      {"unquoted key and value", "KEY_1 = value.v-2/x:y$;", true, {{"KEY_1", "value.v-2/x:y$"}}, ""},
      {"single quotes", "'it' = 'say \"hi\"';", true, {{"it", "say \"hi\""}}, ""},
      {"empty value", "\"a\" = \"\";", true, {{"a", ""}}, ""},
      {"repeated key keeps the last", "\"a\" = \"1\"; \"a\" = \"2\";", true, {{"a", "2"}}, ""},
      {"braced dictionary", "{ \"a\" = \"b\"; }\n", true, {{"a", "b"}}, ""},
      {"escapes", "\"k\" = \"q\\\"\\\\\\n\\t\\'\\a\\z\";", true, {{"k", "q\"\\\n\t'\az"}}, ""},
      {"octal: ASCII and NeXTSTEP", "\"k\" = \"\\101\\0\\341\\251\";", true,
       {{"k", std::string("A") + '\0' + "Æ\u2019"}}, ""},
      {"\\U escapes incl. a surrogate pair", "\"k\" = \"\\U00e9\\U4E2D\\UD83D\\UDE00\";", true,
       {{"k", "é中😀"}}, ""},
      {"raw line break inside a string", "\"k\" = \"a\r\nb\";", true, {{"k", "a\r\nb"}}, ""},
      {"UTF-16LE", Utf16(u"\"\u4E2D\" = \"\U0001F600\";", false), true, {{"中", "😀"}}, ""},
      {"UTF-16BE", Utf16(u"/* c */ \"a\" = \"\u00DF\";", true), true, {{"a", "ß"}}, ""},
      {"XML property list, non-strings skipped",
       std::string(kXmlHead) +
           "<dict><key>a</key><string>b</string><key>n</key><integer>3</integer></dict></plist>",
       true, {{"a", "b"}}, ""},

      // Refused forms.
      {"unterminated string", "\"a\" = \"b;\nc = d;\n", false, {},
       "Unterminated quoted string at line 1"},
      {"unterminated key", "\n\n\"abc", false, {}, "Unterminated quoted string at line 3"},
      {"missing semicolon between entries", "\"a\" = \"b\"\n\"c\" = \"d\";", false, {},
       "Missing ';' after the value"},
      {"missing semicolon at the end", "\"a\" = \"b\"", false, {}, "Missing ';'"},
      {"key without = or ;", "\"a\" \"b\";", false, {}, "Expected '=' or ';'"},
      {"value missing", "\"a\" = ;", false, {}, "Expected a value"},
      {"dictionary value", "\"a\" = { \"b\" = \"c\"; };", false, {}, "must be a string"},
      {"array value", "\"a\" = (\"b\");", false, {}, "must be a string"},
      {"unterminated comment", "\"a\" = \"b\"; /* open", false, {}, "Unterminated comment"},
      {"unbalanced brace", "{ \"a\" = \"b\";", false, {}, "Missing '}'"},
      {"text after the closing brace", "{ \"a\" = \"b\"; } x", false, {}, "after '}'"},
      {"stray character", "\"a\" = \"b\"; #", false, {}, "Expected a key"},
      {"lone high surrogate escape", "\"a\" = \"\\UD800\";", false, {}, "Unpaired surrogate"},
      {"lone low surrogate escape", "\"a\" = \"\\UDC00\";", false, {}, "Unpaired surrogate"},
      {"high surrogate before a letter", "\"a\" = \"\\UD83D\\U0041\";", false, {},
       "Unpaired surrogate"},
      {"\\U without digits", "\"a\" = \"\\Ux\";", false, {}, "without hex digits"},
      {"octal above 377", "\"a\" = \"\\400\";", false, {}, "above \\377"},
      {"octal of an undefined NeXTSTEP code", "\"a\" = \"\\376\";", false, {}, "names no character"},
      {"invalid UTF-8", "\"a\" = \"\xC3\";", false, {}, "Invalid UTF-8 text at byte 7"},
      {"overlong UTF-8", "\"a\" = \"\xC0\xAF\";", false, {}, "Invalid UTF-8"},
      {"UTF-8 encoded surrogate", "\"a\" = \"\xED\xA0\x80\";", false, {}, "Invalid UTF-8"},
      {"UTF-16 without a byte-order mark", Utf16(u"\"a\" = \"b\";", false, false), false, {},
       "Expected '=' or ';'"},
      {"UTF-16LE lone surrogate", Utf16(u"\"a\" = \"\xD800x\";", false), false, {},
       "unpaired surrogate at byte 16"},
      {"UTF-16BE lone low surrogate", Utf16(u"\"a\" = \"\xDC00\";", true), false, {},
       "unpaired surrogate"},
      {"UTF-16LE ending in a high surrogate", Utf16(u"\"a\" = \"b\";\xD83D", false), false, {},
       "unpaired surrogate"},
      {"truncated UTF-16LE", Utf16(u"\"a\" = \"b\";", false).substr(0, 19), false, {},
       "Truncated UTF-16"},
      {"truncated UTF-16BE", Utf16(u"\"a\" = \"b\";", true) + std::string(1, '\0'), false, {},
       "Truncated UTF-16"},
      {"XML property list that is no dictionary",
       std::string(kXmlHead) + "<array><string>a</string></array></plist>", false, {},
       "not a dictionary"},
      {"broken XML property list", std::string(kXmlHead) + "<dict><key>a</key>", false, {}, ""},
      {"broken binary property list", "bplist00\x01\x02garbage", false, {}, ""},
  };
}

TEST(StringsTableTest, AcceptsOrRefusesEachInput) {
  for (const InputCase& row : InputCases()) {
    SCOPED_TRACE(row.name);
    // Starts with an entry that no input contains. An accepted input must replace it rather than
    // add to it, and a refused one must clear it.
    StringsTable table{{"stale", "entry"}};
    std::string error;
    bool ok = ParseStringsTable(row.bytes, table, error);
    // Stops on a mismatch, because the checks below apply only to the outcome the row expects. The
    // error text shows why an input was refused.
    ASSERT_EQ(ok, row.accepted) << error;
    if (row.accepted) {
      EXPECT_EQ(table, row.entries);
    } else {
      // A refusal must not hand back the entries read before the problem: in the row with a stray
      // '#', a complete pair comes first.
      EXPECT_TRUE(table.empty());
      EXPECT_FALSE(error.empty());
      EXPECT_NE(error.find(row.error), std::string::npos) << error;
    }
  }
}

TEST(StringsTableTest, RefusesMissingAndNonFileTables) {
  testing::TempBundle scratch;
  // One path does not exist and the other exists but is a directory. Both must come back as an
  // ordinary failure with a message, not as an empty table that counts as read.
  for (const std::string& path : {scratch.resourcePath() + "/absent.strings",
                                  scratch.resourcePath()}) {
    SCOPED_TRACE(path);
    StringsTable table;
    std::string error;
    EXPECT_FALSE(ReadStringsTableFile(path, table, error));
    EXPECT_FALSE(error.empty());
  }
}

// Inputs that once crashed or leaked property-list parsers: each must be
// read or refused, never crash.
TEST(StringsTableTest, SurvivesParserCrashReproducers) {
  // Counts the inputs so that the final check can tell a real run from one over empty folders.
  int files = 0;
  for (const char* folder : {"oplist-crashes", "oplist-leaks", "bplist-crashes", "bplist-leaks",
                             "xplist-crashes", "xplist-leaks"}) {
    // A missing folder makes the iterator throw, which fails the test instead of silently skipping
    // that group.
    for (const auto& entry : fs::directory_iterator(TestData(std::string("libplist/fuzz/") + folder))) {
      SCOPED_TRACE(entry.path().string());
      StringsTable table;
      std::string error;
      // Either outcome is accepted, since some of these inputs may still be readable. Only a
      // refusal has anything to check: no entries left behind and a reason given. A crash needs no
      // assertion, as it would end the test program.
      if (!ReadStringsTableFile(entry.path().string(), table, error)) {
        EXPECT_TRUE(table.empty());
        EXPECT_FALSE(error.empty());
      }
      // Counted whether the file was read or refused.
      ++files;
    }
  }
  // The total over the six folders must be at least 41; a largely empty checkout of the test data
  // would otherwise pass unnoticed.
  EXPECT_GT(files, 40);
}

}  // namespace
}  // namespace zarvek::installer::platform
