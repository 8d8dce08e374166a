#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/plist_bounds.h"

namespace zarvek::installer::platform {
namespace {

// Scans the bytes as the library's XML parser reads tags: a tag runs from '<'
// to the next '<' or '>' (quotes are not special to it), "<?...?>",
// "<!--...-->", "<![CDATA[...]]>" and "<!DOCTYPE ...>" (with an internal
// subset up to "]>") hold no elements. Text elements ("<string>" and the
// like) are scanned too: a tag inside their text would only count extra.
class XmlScanner {
 public:
  XmlScanner(std::string_view text, const PlistLimits& limits) : text_(text), limits_(limits) {}

  bool Run(std::string& error) {
    for (pos_ = text_.find('<'); pos_ < text_.size(); pos_ = text_.find('<', pos_)) {
      ++pos_;
      if (!SkipSpecial() && !CountTag(error)) return false;
    }
    return true;
  }

 private:
  bool StartsWith(std::string_view prefix) const {
    return text_.compare(pos_, prefix.size(), prefix) == 0;
  }

  // Moves past the first `end` at or after from, or to the end of the text.
  void SkipPast(std::size_t from, std::string_view end) {
    std::size_t found = text_.find(end, from);
    pos_ = found == std::string_view::npos ? text_.size() : found + end.size();
  }

  bool SkipSpecial() {
    if (StartsWith("?")) {
      SkipPast(pos_ + 1, "?>");
    } else if (StartsWith("!--")) {
      SkipPast(pos_ + 3, "-->");
    } else if (StartsWith("![CDATA[")) {
      SkipPast(pos_ + 8, "]]>");
    } else if (StartsWith("!")) {
      std::size_t stop = text_.find_first_of("[>", pos_);
      if (stop != std::string_view::npos && text_[stop] == '[') {
        SkipPast(stop, "]>");
      } else {
        pos_ = stop == std::string_view::npos ? text_.size() : stop + 1;
      }
    } else {
      return false;
    }
    return true;
  }

  // One element tag at pos_ (just after '<'). The plist wrapper is no value
  // but nests like any element.
  bool CountTag(std::string& error) {
    std::size_t end = std::min(text_.find_first_of("<>", pos_), text_.size());
    std::size_t nameEnd = std::min(text_.find_first_of(" \t\r\n/<>", pos_ + 1), end);
    std::string_view name = text_.substr(pos_, nameEnd - pos_);
    bool closing = !name.empty() && name[0] == '/';
    bool empty = end < text_.size() && text_[end] == '>' && end > pos_ && text_[end - 1] == '/';
    pos_ = end;
    if (closing) {
      if (depth_ > 0) --depth_;
      return true;
    }
    if (name != "plist" && ++nodes_ > limits_.maxNodes) {
      error = NodeLimitText(limits_);
      return false;
    }
    // Every element nests, the wrapper too: one level above the values.
    if (depth_ + 1 > limits_.maxDepth + 1) {
      error = DepthLimitText(limits_);
      return false;
    }
    if (!empty) ++depth_;
    return true;
  }

  std::string_view text_;
  const PlistLimits& limits_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t nodes_ = 0;
};

}  // namespace

bool CheckXmlPlistBounds(const uint8_t* data, std::size_t size, const PlistLimits& limits,
                         std::string& error) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // No XML document holds a NUL character; the library would cut a string
  // at it and keep going, so what it hands back is not what the file says.
  if (text.find('\0') != std::string_view::npos) {
    error = "The XML property list has a NUL character.";
    return false;
  }
  return XmlScanner(text, limits).Run(error);
}

}  // namespace zarvek::installer::platform
