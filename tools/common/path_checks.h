#pragma once

// Lexical checks for names that come from outside (archive entries, link
// targets). They look at text only; callers that must know what the file
// system really does resolve paths with ResolveBelow (link_resolution.h)
// afterwards.

#include <string>
#include <string_view>
#include <vector>

namespace zarvek::tools {

// Splits an archive entry name into its components and refuses any name that
// could land outside the extraction root or means something else on another
// system: empty, absolute, a ".." component, a backslash (the Windows
// separator), a drive prefix such as "C:", or a NUL byte. "." and empty
// components are dropped. On refusal returns false and sets `why`.
bool SplitEntryName(std::string_view name, std::vector<std::string>& components,
                    std::string& why);

// Joins components with "/".
std::string JoinComponents(const std::vector<std::string>& components,
                           size_t count);

// True when `target`, the text of a symbolic link stored at the relative
// path `linkComponents` (the link's own name last), names a place inside the
// root when read lexically: not absolute and never climbing above the root.
bool LinkTargetStaysInside(const std::vector<std::string>& linkComponents,
                           std::string_view target);

// The non-empty parts of `text` between slashes ("a//b/" gives a, b).
std::vector<std::string> SplitSlashes(std::string_view text);

// ResolveBelow (link_resolution.h) on the folder `root`: true only when
// every step of `relative` stays at or below it. False when the path
// escapes, a link is absolute, more than 40 links are followed, a step
// cannot be examined, or `root` cannot be opened.
bool ResolveInsideRoot(const std::string& root, const std::string& relative);

// True for a relative path whose components are all real names: not
// absolute, no empty, "." or ".." component. Paths that another program
// reports (7-Zip's listing, a volume's catalog) are checked with it before
// they are joined to a folder.
bool IsPlainRelativePath(std::string_view path);

// "a" + "/" + "b", without doubling slashes.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace zarvek::tools
