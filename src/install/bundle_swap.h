#pragma once

#include <functional>
#include <string>

namespace zarvek::installer {

// One rename as renameat2(2) makes it, both paths taken from the working
// folder, flags 0, RENAME_NOREPLACE or RENAME_EXCHANGE: 0 on success, else
// -1 with errno set.
using RenameCall =
    std::function<int(const std::string& from, const std::string& to, unsigned int flags)>;

// Puts the finished copy at fresh into place at target, in the same folder.
// When target exists, afterwards target holds the new copy and the old one
// is at fresh or at displaced; the caller removes both names. Atomic where
// the file system can exchange two names; otherwise the old entry is moved
// to displaced first and moved back if the second rename fails, so at every
// moment target or displaced holds a complete bundle.
// On failure target is as it was and error holds the system's text.
bool SwapIntoPlace(const std::string& fresh, const std::string& target,
                   const std::string& displaced, std::string& error);

// The same with every rename made through rename: a file system without the
// exchange or the no-replace flag answers those with EINVAL (or ENOSYS), and
// the swap then falls back to plain renames.
bool SwapIntoPlace(const std::string& fresh, const std::string& target,
                   const std::string& displaced, std::string& error, const RenameCall& rename);

}  // namespace zarvek::installer
