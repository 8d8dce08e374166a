#pragma once

#include <cstdint>
#include <string>

namespace zarvek::tools {

// Archives beyond these are refused before anything is extracted; both lie
// far above any real application bundle.
constexpr uint64_t kMaxZipEntries = 100000;
constexpr uint64_t kMaxZipExpandedBytes = 4ull << 30;  // 4 GiB
// Nor may an archive declare more than kMaxZipExpansionRatio times its own
// size, unless it declares at most kZipExpansionFloor (small archives of
// empty space, whatever their ratio).
constexpr uint64_t kMaxZipExpansionRatio = 100;
constexpr uint64_t kZipExpansionFloor = 64ull << 20;  // 64 MiB

// What the central directory of a checked archive declares.
struct ZipContents {
  uint64_t entryCount = 0;
  uint64_t expandedSize = 0;  // the sum of the entries' uncompressed sizes
};

// Checks the structure of a ZIP file before any entry is extracted: the end
// of central directory record must be found and its comment must end exactly
// at the end of the file; the archive must be a single-disk one; a ZIP64
// locator must lead to a ZIP64 end record; the central directory must hold
// exactly the entries the end record lists; every central directory entry
// must agree with its local header (name, method, sizes), carry the ZIP64
// field its saturated values call for, and lie inside the file; and no two
// entries may share bytes of the file (overlapping local headers or data,
// the shape of a bomb that expands one compressed stream many times).
// Readers disagree on archives that break these rules, which is how a
// crafted archive shows one set of names to a checker and another to an
// extractor. Also refuses more than kMaxZipEntries entries, more than
// kMaxZipExpandedBytes declared in all, or a total above kZipExpansionFloor
// that is more than kMaxZipExpansionRatio times the size of the file behind
// `fd` (prepended bytes included). On success `contents` holds what the
// directory declares; declared sizes are not proof, so the extractor still
// counts what it writes. The file is read from its start through `fd` (not
// closed; its offset is left anywhere).
bool CheckZipLayoutOfFile(int fd, ZipContents& contents, std::string& error);

}  // namespace zarvek::tools
