/*
 * Turns the bytes of a localisation table into a map from key to text. The size is checked first,
 * then the form is chosen: a binary property list goes straight to the property list reader, while
 * other content is decoded to UTF-8 by its byte-order mark. Decoded text that starts with '<' goes
 * to the same reader, and the rest to a hand-written parser that moves one position through a view
 * of the text. A step that fails returns false with an error text, which its caller passes up, and
 * the table ends up empty.
 */
#include "platform/strings_table.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include "platform/plist_file.h"

namespace zarvek::installer::platform {
namespace {

// The limit also keeps lengths far inside the int32_t range that the decoding loops below cast to.
constexpr std::size_t kMaxTableBytes = 16u * 1024u * 1024u;

// Characters 0x80-0xFF of the NeXTSTEP set, reached by octal escapes; 0 marks
// the two undefined positions.
constexpr char16_t kNextStepHigh[128] = {
    0x00A0, 0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C7,  // 0x80
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D9,  // 0x90
    0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00B5, 0x00D7, 0x00F7,
    0x00A9, 0x00A1, 0x00A2, 0x00A3, 0x2044, 0x00A5, 0x0192, 0x00A7,  // 0xA0
    0x00A4, 0x2019, 0x201C, 0x00AB, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x00AE, 0x2013, 0x2020, 0x2021, 0x00B7, 0x00A6, 0x00B6, 0x2022,  // 0xB0
    0x201A, 0x201E, 0x201D, 0x00BB, 0x2026, 0x2030, 0x00AC, 0x00BF,
    0x00B9, 0x02CB, 0x00B4, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9,  // 0xC0
    0x00A8, 0x00B2, 0x02DA, 0x00B8, 0x00B3, 0x02DD, 0x02DB, 0x02C7,
    0x2014, 0x00B1, 0x00BC, 0x00BD, 0x00BE, 0x00E0, 0x00E1, 0x00E2,  // 0xD0
    0x00E3, 0x00E4, 0x00E5, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB,
    0x00EC, 0x00C6, 0x00ED, 0x00AA, 0x00EE, 0x00EF, 0x00F0, 0x00F1,  // 0xE0
    0x0141, 0x00D8, 0x0152, 0x00BA, 0x00F2, 0x00F3, 0x00F4, 0x00F5,
    0x00F6, 0x00E6, 0x00F9, 0x00FA, 0x00FB, 0x0131, 0x00FC, 0x00FD,  // 0xF0
    0x0142, 0x00F8, 0x0153, 0x00DF, 0x00FE, 0x00FF, 0,      0,
};

// U8_APPEND_UNSAFE does not check c, so callers must rule out surrogates first. The buffer fits
// the longest UTF-8 sequence, four bytes.
void AppendUtf8(std::string& out, UChar32 c) {
  uint8_t buf[U8_MAX_LENGTH];
  int32_t len = 0;
  U8_APPEND_UNSAFE(buf, len, c);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

std::string ByteOffset(std::size_t offset) { return " at byte " + std::to_string(offset) + "."; }

// UTF-16 with a byte-order mark (already stripped) to UTF-8.
bool Utf16ToUtf8(std::string_view bytes, bool bigEndian, std::string& out, std::string& error) {
  if (bytes.size() % 2 != 0) {
    error = "Truncated UTF-16 text: odd number of bytes.";
    return false;
  }
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    // The high byte comes first in big-endian text and second in little-endian: bytes 41 00 read
    // as little-endian give 0x0041. The casts to uint8_t keep bytes above 0x7F from being
    // sign-extended into the other half.
    auto hi = static_cast<uint8_t>(bytes[2 * i + (bigEndian ? 0 : 1)]);
    auto lo = static_cast<uint8_t>(bytes[2 * i + (bigEndian ? 1 : 0)]);
    units[i] = static_cast<char16_t>((hi << 8) | lo);
  }
  // A starting size, not a bound: units from U+0800 up take three bytes, so the string may still
  // grow.
  out.reserve(units.size() * 3 / 2);
  const int32_t length = static_cast<int32_t>(units.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    // U16_NEXT moves i by one unit, or by two for a valid pair, which it joins. A surrogate
    // without its partner comes back unchanged, which is what the next check looks for.
    U16_NEXT(units.data(), i, length, c);
    if (U_IS_SURROGATE(c)) {
      // The position counts from the start of the file: two bytes for the stripped mark and two
      // per unit, so unit 5 is reported as byte 12.
      error = "Invalid UTF-16 text: unpaired surrogate" +
              ByteOffset(2 + 2 * static_cast<std::size_t>(start));
      return false;
    }
    AppendUtf8(out, c);
  }
  return true;
}

// baseOffset is the number of bytes cut off in front of text, so that a reported position still
// fits the file.
bool ValidateUtf8(std::string_view text, std::size_t baseOffset, std::string& error) {
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT yields a negative value for ill-formed input, overlong forms and encoded surrogates
    // included. It has moved i by then, hence the saved start.
    U8_NEXT(data, i, length, c);
    if (c < 0) {
      error = "Invalid UTF-8 text" + ByteOffset(baseOffset + static_cast<std::size_t>(start));
      return false;
    }
  }
  return true;
}

// Turns the file's bytes into UTF-8 text by its byte-order mark.
bool DecodeText(std::string_view bytes, std::string& text, std::string& error) {
  // substr clamps its length, so input shorter than the mark just compares unequal.
  auto starts = [&](std::string_view bom) { return bytes.substr(0, bom.size()) == bom; };
  if (starts("\xFF\xFE")) return Utf16ToUtf8(bytes.substr(2), false, text, error);
  if (starts("\xFE\xFF")) return Utf16ToUtf8(bytes.substr(2), true, text, error);
  std::size_t skip = starts("\xEF\xBB\xBF") ? 3 : 0;
  std::string_view body = bytes.substr(skip);
  if (!ValidateUtf8(body, skip, error)) return false;
  text.assign(body);
  return true;
}

bool ParsePropertyListTable(std::string_view bytes, StringsTable& table, std::string& error) {
  PlistReadResult read = ParsePlist(std::string(bytes));
  if (read.status != PlistReadStatus::kOk) {
    error = read.description;
    return false;
  }
  plist_t root = read.root.get();
  if (plist_get_node_type(root) != PLIST_DICT) {
    error = "The property list is not a dictionary.";
    return false;
  }
  for (auto& [key, text] : DictStrings(root)) table[key] = std::move(text);
  return true;
}

// The old-style text form over validated UTF-8. Every failure sets error_ and
// returns false; the caller then drops whatever was collected.
class OldStyleParser {
 public:
  // Keeps a view, not a copy: the text must outlive the parser.
  explicit OldStyleParser(std::string_view text) : text_(text) {}

  // Reads entries until the text ends or, in the braced form, until '}'. Entries go into the table
  // as they are read, so a failure can leave some behind.
  bool Parse(StringsTable& table) {
    if (!SkipSpace()) return false;
    bool braced = Peek('{');
    if (braced) ++pos_;
    for (;;) {
      if (!SkipSpace()) return false;
      // Without braces the end of the text is a valid end, so an empty or comment-only text gives
      // an empty table.
      if (AtEnd()) return braced ? Fail("Missing '}' at the end of the table") : true;
      if (braced && Peek('}')) {
        ++pos_;
        if (!SkipSpace()) return false;
        return AtEnd() || Fail("Unexpected text after '}'");
      }
      if (!ParseEntry(table)) return false;
    }
  }

  const std::string& error() const { return error_; }

 private:
  bool ParseEntry(StringsTable& table) {
    std::string key;
    if (!ParseString(key, "a key")) return false;
    if (!SkipSpace()) return false;
    if (Peek(';')) {
      ++pos_;
      table[key] = key;
      return true;
    }
    if (!Peek('=')) return Fail(AtEnd() ? "Missing ';' after the last entry"
                                        : "Expected '=' or ';' after the key");
    ++pos_;
    if (!SkipSpace()) return false;
    // Checked ahead of ParseString so that a nested dictionary, array or data value gets this
    // message instead of "Expected a value".
    if (Peek('{') || Peek('(') || Peek('<')) return Fail("A table value must be a string");
    std::string value;
    if (!ParseString(value, "a value")) return false;
    if (!SkipSpace()) return false;
    if (!Peek(';')) return Fail("Missing ';' after the value");
    ++pos_;
    table[std::move(key)] = std::move(value);
    return true;
  }

  // Appends to out, so callers pass an empty string; what only completes the error text.
  bool ParseString(std::string& out, const char* what) {
    if (AtEnd()) return Fail(std::string("Unexpected end of the table where ") + what + " belongs");
    char c = text_[pos_];
    if (c == '"' || c == '\'') return ParseQuoted(out);
    if (IsUnquotedChar(c)) {
      while (!AtEnd() && IsUnquotedChar(text_[pos_])) out += text_[pos_++];
      return true;
    }
    return Fail(std::string("Expected ") + what);
  }

  static bool IsUnquotedChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '$' || c == '/' || c == ':' || c == '.' || c == '-';
  }

  bool ParseQuoted(std::string& out) {
    const std::size_t open = pos_;
    // The opening quote decides the closing one; the other kind is plain text inside, as in 'say
    // "hi"'.
    const char quote = text_[pos_++];
    while (!AtEnd()) {
      char c = text_[pos_];
      if (c == quote) {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (!ParseEscape(out)) return false;
      } else {
        // Copying byte by byte keeps multi-byte characters whole, since their bytes are all 0x80
        // or above and cannot match a quote or a backslash.
        out += c;
        ++pos_;
      }
    }
    // Goes back to the opening quote so that Fail reports the line where the string began, not the
    // last line of the text.
    pos_ = open;
    return Fail("Unterminated quoted string");
  }

  // Called with pos_ just past the backslash; appends the character that the escape stands for.
  bool ParseEscape(std::string& out) {
    if (AtEnd()) return Fail("Unterminated quoted string");
    char c = text_[pos_++];
    switch (c) {
      case 'a': out += '\a'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'v': out += '\v'; return true;
      case 'U': return ParseUnicodeEscape(out);
      default: break;
    }
    if (c >= '0' && c <= '7') return ParseOctalEscape(c, out);
    // Any other escaped character stands for itself (\" \' \\ and a line end
    // included); a multi-byte character is copied whole.
    out += c;
    while (!AtEnd() && (static_cast<uint8_t>(text_[pos_]) & 0xC0) == 0x80) out += text_[pos_++];
    return true;
  }

  // The first digit is already consumed, so at most two more are taken. \101 gives 1*64 + 0*8 + 1
  // = 65, the letter A; \200 gives 128, which is index 0 of kNextStepHigh.
  bool ParseOctalEscape(char first, std::string& out) {
    unsigned value = static_cast<unsigned>(first - '0');
    for (int digits = 1; digits < 3 && !AtEnd() && text_[pos_] >= '0' && text_[pos_] <= '7';
         ++digits)
      value = value * 8 + static_cast<unsigned>(text_[pos_++] - '0');
    // Three octal digits reach up to \777, which is 511 and beyond one byte. This check also
    // bounds the table index below to 127.
    if (value > 0xFF) return Fail("Octal escape above \\377");
    if (value < 0x80) {
      out += static_cast<char>(value);
      return true;
    }
    char16_t mapped = kNextStepHigh[value - 0x80];
    if (mapped == 0) return Fail("Octal escape names no character");
    AppendUtf8(out, mapped);
    return true;
  }

  // One to four hex digits after \U.
  bool ReadHexUnit(UChar32& unit) {
    unit = 0;
    int digits = 0;
    // Stops at four digits or at the first other character, which stays unread. \U00e95 therefore
    // yields U+00E9 followed by an ordinary 5.
    for (; digits < 4 && !AtEnd(); ++digits) {
      char h = text_[pos_];
      int v = (h >= '0' && h <= '9') ? h - '0'
              : (h >= 'a' && h <= 'f') ? h - 'a' + 10
              : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                       : -1;
      if (v < 0) break;
      unit = unit * 16 + v;
      ++pos_;
    }
    return digits > 0 || Fail("\\U escape without hex digits");
  }

  bool ParseUnicodeEscape(std::string& out) {
    UChar32 unit = 0;
    if (!ReadHexUnit(unit)) return false;
    // Surrogates are refused or combined here because AppendUtf8 would encode them unchecked.
    if (U16_IS_TRAIL(unit)) return Fail("Unpaired surrogate in \\U escape");
    if (U16_IS_LEAD(unit)) {
      UChar32 trail = 0;
      // The second half must follow at once. \Ud83d\Ude00 combines to 0x10000 + (0x3D << 10) +
      // 0x200 = U+1F600.
      if (text_.substr(pos_, 2) != "\\U") return Fail("Unpaired surrogate in \\U escape");
      pos_ += 2;
      if (!ReadHexUnit(trail)) return false;
      if (!U16_IS_TRAIL(trail)) return Fail("Unpaired surrogate in \\U escape");
      unit = U16_GET_SUPPLEMENTARY(unit, trail);
    }
    AppendUtf8(out, unit);
    return true;
  }

  // Skips white space and comments; false on an unterminated comment.
  bool SkipSpace() {
    while (!AtEnd()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
        ++pos_;
      } else if (text_.substr(pos_, 3) == "\xE2\x80\xA8" || text_.substr(pos_, 3) == "\xE2\x80\xA9") {
        pos_ += 3;  // line and paragraph separators
      } else if (text_.substr(pos_, 2) == "//") {
        SkipLineComment();
      } else if (text_.substr(pos_, 2) == "/*") {
        std::size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return Fail("Unterminated comment");
        pos_ = end + 2;
      } else {
        return true;
      }
    }
    // Running out of text is a success here; callers test AtEnd themselves.
    return true;
  }

  // A line comment ends at any line end: LF, CR (old Mac files), U+2028 or
  // U+2029. The line end itself is left for SkipSpace.
  void SkipLineComment() {
    pos_ += 2;
    while (!AtEnd() && !IsLineEnd()) ++pos_;
  }

  // Reads text_[pos_] without a bounds check, so the caller tests AtEnd first.
  bool IsLineEnd() const {
    return text_[pos_] == '\n' || text_[pos_] == '\r' ||
           text_.substr(pos_, 3) == "\xE2\x80\xA8" || text_.substr(pos_, 3) == "\xE2\x80\xA9";
  }

  bool AtEnd() const { return pos_ >= text_.size(); }
  // False at the end of the text, which lets the parser test for a character without a separate
  // bounds check.
  bool Peek(char c) const { return !AtEnd() && text_[pos_] == c; }

  bool Fail(const std::string& what) {
    std::size_t line = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i)
      if (text_[i] == '\n') ++line;
    error_ = what + " at line " + std::to_string(line) + ".";
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
};

// An old-style table cannot begin with '<', which opens neither a comment, a string nor a brace,
// so no valid text table is taken for XML.
bool LooksLikePropertyList(std::string_view bytes, std::string_view text) {
  if (bytes.substr(0, 6) == "bplist") return true;
  std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '<';
}

}  // namespace

bool ParseStringsTable(std::string_view bytes, StringsTable& table, std::string& error) {
  table.clear();
  if (bytes.size() > kMaxTableBytes) {
    error = "The strings table is too large.";
    return false;
  }
  // Tested before decoding, because DecodeText would refuse binary data that is not valid UTF-8.
  if (bytes.substr(0, 6) == "bplist") return ParsePropertyListTable(bytes, table, error);
  std::string text;
  if (!DecodeText(bytes, text, error)) return false;
  if (LooksLikePropertyList(bytes, text)) {
    // Hands over the decoded text rather than the raw bytes, so XML stored as UTF-16 reaches the
    // reader as UTF-8 without a mark.
    bool ok = ParsePropertyListTable(text, table, error);
    if (!ok) table.clear();
    return ok;
  }
  OldStyleParser parser(text);
  if (!parser.Parse(table)) {
    table.clear();
    error = parser.error();
    return false;
  }
  return true;
}

bool ReadStringsTableFile(const std::string& path, StringsTable& table, std::string& error) {
  table.clear();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = std::strerror(errno);
    return false;
  }
  // stat follows symbolic links, so a link to a regular file passes. Refusing the rest before
  // opening matters for a FIFO, where the open could block.
  if (!S_ISREG(st.st_mode)) {
    error = "Not a regular file.";
    return false;
  }
  // Keeps a huge file from being loaded at all; ParseStringsTable checks again, on the bytes
  // really read, in case the file grew meanwhile.
  if (static_cast<std::size_t>(st.st_size) > kMaxTableBytes) {
    error = "The strings table is too large.";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return false;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "Read error.";
    return false;
  }
  return ParseStringsTable(bytes, table, error);
}

}  // namespace zarvek::installer::platform
