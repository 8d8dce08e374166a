#pragma once

#include <string>

namespace zarvek::installer {

// Puts the finished copy at fresh into place at target, in the same folder.
// When target exists, afterwards target holds the new copy and the old one
// is at fresh or at displaced; the caller removes both names. Atomic where
// the file system can exchange two names; otherwise the old entry is moved
// to displaced first and moved back if the second rename fails, so at every
// moment target or displaced holds a complete bundle.
// On failure target is as it was and error holds the system's text.
bool SwapIntoPlace(const std::string& fresh, const std::string& target,
                   const std::string& displaced, std::string& error);

}  // namespace zarvek::installer
