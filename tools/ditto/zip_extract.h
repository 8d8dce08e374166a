#pragma once

#include <string>

namespace zarvek::tools {

// Extracts the ZIP archive `zip` into the folder `dest` (created with its
// parents when missing), keeping folders, permission bits (set-id bits are
// dropped), symbolic links and modification times. Entries under "__MACOSX/"
// (resource-fork side files) are skipped.
//
// The whole archive is refused, naming the entry, when any entry would land
// outside `dest`: an absolute or ".."-climbing name, a Windows-style name, a
// write through a symbolic link, or a link whose target leaves `dest`; also
// when the archive is damaged, encrypted or holds a device or FIFO. Entries
// are extracted into a hidden staging folder inside `dest` and moved into
// place only when the whole archive passed, so a refused archive leaves
// nothing behind.
bool ExtractZip(const std::string& zip, const std::string& dest,
                std::string& error);

}  // namespace zarvek::tools
