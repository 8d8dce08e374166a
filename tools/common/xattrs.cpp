/*
 * Reads and changes extended attributes through the l*xattr calls, which act on a link itself, and
 * translates names between the two platforms. The calls that take a name expect the Linux form;
 * their error texts show the macOS form. A file system without attribute support counts as having
 * none when listing or removing, but makes reading and writing fail.
 */
#include "xattrs.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

#include "tool_cli.h"

namespace zarvek::tools {
namespace {

constexpr std::string_view kUserPrefix = "user.";

bool StartsWith(std::string_view text, std::string_view prefix) {
  // substr shortens its count to what text holds, so a text shorter than the prefix compares
  // unequal.
  return text.substr(0, prefix.size()) == prefix;
}

bool NoXattrSupport(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

}  // namespace

std::string ToLinuxXattrName(std::string_view macName) {
  for (std::string_view ns : {"user.", "trusted.", "security.", "system."})
    if (StartsWith(macName, ns)) return std::string(macName);
  std::string name(kUserPrefix);
  name.append(macName);
  return name;
}

std::string ImportedXattrName(std::string_view macName) {
  constexpr size_t kMaxMacName = 127;
  // The length is checked before the prefix is added: 127 bytes become at most 132, within Linux's
  // limit of 255.
  if (macName.empty() || macName.size() > kMaxMacName) return {};
  for (std::string_view foreign : {"trusted.", "security.", "system.", "com.apple.system."})
    if (StartsWith(macName, foreign)) return {};
  // A name that already starts with "user." is not refused above and is kept as it is.
  return ToLinuxXattrName(macName);
}

std::string ToMacXattrName(std::string_view linuxName) {
  // This does not undo ToLinuxXattrName for each name: "user.a" stays "user.a" there but comes
  // back from here as "a".
  if (IsUserXattr(linuxName)) return std::string(linuxName.substr(kUserPrefix.size()));
  return std::string(linuxName);
}

bool IsUserXattr(std::string_view linuxName) {
  return StartsWith(linuxName, kUserPrefix);
}

bool ListXattrs(const std::string& path, std::vector<std::string>& names,
                std::string& error) {
  names.clear();
  std::string buffer;
  for (;;) {
    // A null buffer of size 0 asks for the needed size. The list can change before the second
    // call, so ERANGE starts over with a new size.
    ssize_t size = llistxattr(path.c_str(), nullptr, 0);
    if (size < 0) {
      if (NoXattrSupport(errno)) return true;
      error = PathError("cannot list attributes of", path, errno);
      return false;
    }
    if (size == 0) return true;
    buffer.resize(static_cast<size_t>(size));
    size = llistxattr(path.c_str(), buffer.data(), buffer.size());
    if (size < 0 && errno == ERANGE) continue;  // grew meanwhile
    if (size < 0) {
      error = PathError("cannot list attributes of", path, errno);
      return false;
    }
    // The list may also have shrunk, so the buffer is cut to what was really read.
    buffer.resize(static_cast<size_t>(size));
    break;
  }
  // The names are each ended by a NUL: "user.a\0user.b\0" gives the parts at 0 to 6 and 7 to 13,
  // then start is 14, the size.
  size_t start = 0;
  while (start < buffer.size()) {
    size_t end = buffer.find('\0', start);
    if (end == std::string::npos) end = buffer.size();
    if (end > start) names.push_back(buffer.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

bool GetXattr(const std::string& path, const std::string& name,
              std::string& value, std::string& error) {
  for (;;) {
    ssize_t size = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) break;
    value.resize(static_cast<size_t>(size));
    size = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    // The value outgrew the size just measured, so both calls are repeated.
    if (size < 0 && errno == ERANGE) continue;
    if (size < 0) break;
    value.resize(static_cast<size_t>(size));
    return true;
  }
  error = PathError("cannot read attribute " + ToMacXattrName(name) + " of", path, errno);
  return false;
}

bool SetXattr(const std::string& path, const std::string& name,
              std::string_view value, std::string& error) {
  // Flags of 0 create the attribute or replace an existing one.
  if (lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0)
    return true;
  error = PathError("cannot write attribute " + ToMacXattrName(name) + " of", path, errno);
  return false;
}

bool RemoveXattr(const std::string& path, const std::string& name,
                 bool& missing, std::string& error) {
  missing = false;
  if (lremovexattr(path.c_str(), name.c_str()) == 0) return true;
  // Linux keeps no "user." attributes on symbolic links.
  struct stat st;
  // EPERM on anything but a link, or for a name outside "user.", stays an error, because there it
  // is a real refusal.
  const bool linkWithoutUserAttrs = errno == EPERM && IsUserXattr(name) &&
                                    lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  if (errno == ENODATA || NoXattrSupport(errno) || linkWithoutUserAttrs) {
    missing = true;
    return true;
  }
  error = PathError("cannot remove attribute " + ToMacXattrName(name) + " from", path, errno);
  return false;
}

}  // namespace zarvek::tools
