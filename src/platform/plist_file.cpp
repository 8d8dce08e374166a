/*
 * Reads, writes and queries property lists. ReadPlistFile opens and checks the file, collects its
 * bytes with ReadUpTo and hands them to ParsePlist, which leaves limits and format to the bounded
 * reader. WritePlistFile encodes the whole list in memory before it touches the target. The
 * dictionary helpers answer a null node or one of another type with an empty result, and
 * DictStrings is built on ForEachDictEntry.
 */
#include "platform/plist_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/atomic_file.h"
#include "platform/unique_fd.h"

namespace zarvek::installer::platform {
namespace {

// Reads to the end, or one byte past limit: the parser refuses the excess.
// False with the system's text on a read error.
bool ReadUpTo(int fd, std::size_t limit, std::string& bytes, std::string& error) {
  char buffer[65536];
  while (bytes.size() <= limit) {
    // The extra byte is what shows the parser that the file is too long: with a limit of 10 at
    // most 11 bytes are asked for, and holding 11 ends the loop.
    std::size_t want = std::min(sizeof buffer, limit + 1 - bytes.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n == 0) return true;
    if (n < 0) {
      // A signal that interrupts the read is no error; the same read is tried again.
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

PlistReadResult ParsePlist(const std::string& bytes, const PlistLimits& limits) {
  PlistReadResult result;
  if (!ParseBoundedPlist(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), limits,
                         result.root, result.format, result.description)) {
    result.status = PlistReadStatus::kMalformed;
    return result;
  }
  result.status = PlistReadStatus::kOk;
  return result;
}

PlistReadResult ReadPlistFile(const std::string& path, const PlistLimits& limits) {
  PlistReadResult result;
  // Set first, so each early return below reports kUnreadable unless it says otherwise.
  result.status = PlistReadStatus::kUnreadable;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // ENOTDIR means a parent in the path is not a folder, so the file cannot exist there either.
    if (err == ENOENT || err == ENOTDIR) result.status = PlistReadStatus::kNotFound;
    result.description = std::strerror(err);
    return result;
  }
  UniqueFd file(fd);
  struct stat st {};
  // Checks the opened descriptor, not the path, so the file tested is the file read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result.description = "Not a regular file.";
    return result;
  }
  std::string bytes;
  // ReadUpTo has already put the reason in the description; bytes read before the error are
  // dropped.
  if (!ReadUpTo(fd, limits.maxBytes, bytes, result.description)) return result;
  return ParsePlist(bytes, limits);
}

bool WritePlistFile(const std::string& path, plist_t root, PlistFormat format,
                    std::string& error) {
  char* data = nullptr;
  uint32_t length = 0;
  if (format == PlistFormat::kBinary) {
    plist_to_bin(root, &data, &length);
  } else {
    plist_to_xml(root, &data, &length);
  }
  // The encoders' return values are not looked at; a pointer still null is the sign of failure.
  if (data == nullptr) {
    error = "Cannot encode the property list.";
    return false;
  }
  std::unique_ptr<char, void (*)(void*)> owned(data, std::free);
  struct stat st {};
  // A replaced file keeps its permission bits, a new one gets 0644. The mask drops the file type:
  // 0100600 becomes 0600.
  mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  std::string reason;
  if (!WriteFileAtomically(path, data, length, mode, reason)) {
    error = "Cannot write " + path + ": " + reason;
    return false;
  }
  return true;
}

std::optional<std::string> DictString(plist_t dict, const std::string& key) {
  if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
  plist_t item = plist_dict_get_item(dict, key.c_str());
  if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* value = plist_get_string_ptr(item, &length);
  // The key holds a string here, so a null pointer gives an empty string; nullopt is kept for a
  // missing or differently typed entry.
  if (value == nullptr) return std::string();
  return std::string(value, length);
}

void ForEachDictEntry(plist_t dict,
                      const std::function<void(const std::string& key, plist_t value)>& visit) {
  if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) return;
  plist_dict_iter rawIter = nullptr;
  plist_dict_new_iter(dict, &rawIter);
  // The iterator and each key are allocated by the library and released with free, also when visit
  // throws.
  const std::unique_ptr<void, decltype(&std::free)> iter(rawIter, &std::free);
  for (;;) {
    char* rawKey = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dict, iter.get(), &rawKey, &value);
    // A null key marks the end of the dictionary.
    if (rawKey == nullptr) break;
    const std::unique_ptr<char, decltype(&std::free)> key(rawKey, &std::free);
    // visit gets a temporary copy of the key that lasts only for the call; a callback that keeps
    // the key must copy it.
    visit(key.get(), value);
  }
}

std::vector<std::pair<std::string, std::string>> DictStrings(plist_t dict) {
  std::vector<std::pair<std::string, std::string>> entries;
  ForEachDictEntry(dict, [&](const std::string& key, plist_t value) {
    if (plist_get_node_type(value) != PLIST_STRING) return;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(value, &length);
    entries.emplace_back(key, text == nullptr ? std::string() : std::string(text, length));
  });
  return entries;
}

}  // namespace zarvek::installer::platform
