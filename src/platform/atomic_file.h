#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace zarvek::installer::platform {

// Replaces the file at path with bytes: writes an exclusively created
// sibling (mkstemp) with the given mode and renames it over path. Neither a
// link at path nor one planted at a predictable temporary name is written
// through. On failure nothing at path changes, the sibling is removed, and
// reason holds the system's text.
bool WriteFileAtomically(const std::string& path, const char* data, std::size_t length,
                         mode_t mode, std::string& reason);

}  // namespace zarvek::installer::platform
