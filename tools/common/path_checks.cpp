/*
 * Splits, checks and joins path text. SplitSlashes feeds the checks that look at components, and
 * those refuse a path at the first bad part. ResolveInsideRoot is the exception that goes to the
 * disk: it opens the root and leaves the answer to ResolveBelow.
 */
#include "path_checks.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>

#include "link_resolution.h"
#include "unique_fd.h"

namespace zarvek::tools {

std::vector<std::string> SplitSlashes(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    // For "a/" the parts end at 1 and 2: the second is empty and dropped, and start becomes 3,
    // past the size, which ends the loop.
    start = end + 1;
  }
  return parts;
}

bool SplitEntryName(std::string_view name, std::vector<std::string>& components,
                    std::string& why) {
  components.clear();
  if (name.empty()) {
    why = "empty name";
    return false;
  }
  if (name.find('\0') != std::string_view::npos) {
    why = "name holds a NUL byte";
    return false;
  }
  if (name.front() == '/') {
    why = "absolute path";
    return false;
  }
  if (name.find('\\') != std::string_view::npos) {
    why = "name holds a backslash";
    return false;
  }
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) &&
      name[1] == ':') {
    why = "drive-letter path";
    return false;
  }
  for (std::string& part : SplitSlashes(name)) {
    if (part == ".") continue;
    if (part == "..") {
      why = "path climbs out with \"..\"";
      // Parts before the ".." are already stored; clearing them keeps a refused name from leaving
      // a usable half.
      components.clear();
      return false;
    }
    components.push_back(std::move(part));
  }
  // Names such as "." or "./" get here, since each of their parts was dropped.
  if (components.empty()) {
    why = "name names the root";
    return false;
  }
  return true;
}

std::string JoinComponents(const std::vector<std::string>& components,
                           size_t count) {
  std::string path;
  for (size_t i = 0; i < count && i < components.size(); ++i) {
    if (i) path.push_back('/');
    path += components[i];
  }
  return path;
}

bool LinkTargetStaysInside(const std::vector<std::string>& linkComponents,
                           std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // The link's folder depth: every component but the link's own name.
  long depth = linkComponents.empty()
                   ? 0
                   : static_cast<long>(linkComponents.size()) - 1;
  for (const std::string& part : SplitSlashes(target)) {
    if (part == ".") continue;
    // A link at a/b/l starts at depth 2: "../../c" goes 1, 0, 1 and passes, while "../../../c"
    // reaches -1 and is refused at once, whatever follows.
    depth += (part == "..") ? -1 : 1;
    if (depth < 0) return false;
  }
  return true;
}

bool ResolveInsideRoot(const std::string& root, const std::string& relative) {
  const UniqueFd rootFd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string why;
  return rootFd.valid() && ResolveBelow(rootFd.get(), relative, why) == Resolution::kInside;
}

bool IsPlainRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    // npos is the largest size_t, so min turns "no more slashes" into the end of the path. A
    // trailing slash leaves one last empty part, so "a/" is refused.
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string path(a);
  if (path.back() != '/') path.push_back('/');
  // A leading slash of b is dropped, so "a/" and "/b" give "a/b". With an empty a, b is returned
  // unchanged, slash included.
  path.append(b.front() == '/' ? b.substr(1) : b);
  return path;
}

}  // namespace zarvek::tools
