#pragma once

#include <string>
#include <vector>

namespace zarvek::tools {

// Appends the names in the open folder `fd` (not "." or "..") to `names`.
// `fd` stays open and owned by the caller; the listing reads through a
// duplicate from the folder's start. On failure returns false with `err` set;
// `names` may then hold part of the listing.
bool FolderNamesAt(int fd, std::vector<std::string>& names, int& err);

}  // namespace zarvek::tools
