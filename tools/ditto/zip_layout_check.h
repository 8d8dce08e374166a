#pragma once

#include <string>

namespace zarvek::tools {

// Checks the structure of a ZIP file before any entry is extracted: the end
// of central directory record must be found and its comment must end exactly
// at the end of the file; the archive must be a single-disk one; a ZIP64
// locator must lead to a ZIP64 end record; and every central directory entry
// must agree with its local header (name, method, sizes) and lie inside the
// file. Readers disagree on archives that break these rules, which is how a
// crafted archive shows one set of names to a checker and another to an
// extractor. `entryCount` receives the number of entries.
bool CheckZipLayout(const std::string& zip, unsigned long long& entryCount,
                    std::string& error);

}  // namespace zarvek::tools
