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
// when the archive is damaged, encrypted or holds a device or FIFO; when it
// goes past the limits of CheckZipLayoutOfFile (entry count, expanded size
// and its ratio to the archive's size, overlapping entries) or the free
// space of `dest`; and when an entry expands past its declared size. Links
// are resolved and the staging folder removed by descriptors, so no path
// length leaves a check blind or debris behind. Entries are extracted into
// a hidden staging folder inside `dest` and moved into place only when the
// whole archive passed, so a refused archive leaves nothing behind. Changes
// the working directory while it runs (libarchive writes relative to it):
// not for threaded callers.
bool ExtractZip(const std::string& zip, const std::string& dest,
                std::string& error);

}  // namespace zarvek::tools
