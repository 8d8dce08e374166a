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
// moment target or displaced holds a complete bundle. A target that another
// run puts in place after the check for it is exchanged like one that was
// there before.
// On failure target is as it was and error holds the system's text.
bool SwapIntoPlace(const std::string& fresh, const std::string& target,
                   const std::string& displaced, std::string& error);

// The same with every rename made through rename: a file system without the
// exchange or the no-replace flag answers those with EINVAL (or ENOSYS), and
// the swap then falls back to plain renames.
bool SwapIntoPlace(const std::string& fresh, const std::string& target,
                   const std::string& displaced, std::string& error, const RenameCall& rename);

// Where the hidden siblings of target begin: "." + target's name +
// ".zarvek-new-" for new copies, ".zarvek-old-" for old bundles moved aside.
std::string StagingPrefix(const std::string& target);
std::string DisplacedPrefix(const std::string& target);

// The two siblings one run uses beside target: fresh, where its new copy is
// made, and displaced, where the old bundle waits while the copy moves in
// (only where the file system cannot exchange two names). Both names end in
// the run's token, 32 hexadecimal digits of 128 random bits, so no other
// run, of this user or another, names the same entries, and a run tells its
// own entries by their full names, never by a pattern.
struct SwapNames {
  std::string token;
  std::string fresh;
  std::string displaced;
};

// The names for target with the given token (no check is made).
SwapNames SwapNamesFor(const std::string& target, const std::string& token);

// Names with a new token from getrandom(2), both unused when drawn. On
// failure (no random bytes) returns false with the system's text.
bool NewSwapNames(const std::string& target, SwapNames& names, std::string& error);

// The folder of swap records: "bundle-swaps" in the installer's temporary
// folder (platform::InstallerTempFolder()).
std::string SwapRecordFolder();

// A run's record of its swap entries: a file named by the token in
// SwapRecordFolder(), holding target's path, made in the user's private
// folder before the entries and locked (flock(2), exclusive) for the life of
// the object. The locked descriptor is deliberately inherited by the tools
// the run starts, so the lock lasts while any process that may still write
// into fresh lives, even after the run itself was killed. The destructor
// drops the record; the caller removes the entries first. When no record can
// be made (no usable temporary folder), the run goes on unrecorded and a
// later run never clears its entries. One object per run, on one thread.
class SwapRecord {
 public:
  SwapRecord(const std::string& target, const SwapNames& names);
  ~SwapRecord();
  SwapRecord(const SwapRecord&) = delete;
  SwapRecord& operator=(const SwapRecord&) = delete;

  bool recorded() const { return fd_ >= 0; }
  // Leaves the record for a later run to settle, as if this run had been
  // killed: for an old bundle that could not be moved back.
  void Keep() { keep_ = true; }

 private:
  int fd_ = -1;
  std::string path_;
  bool keep_ = false;
};

// Settles what earlier runs of this user left: each record in
// SwapRecordFolder() that no live process holds locked is a run that ended
// without dropping it (killed). Its displaced old bundle goes back to target
// when target is missing (the run stopped between the two renames), else it
// is removed; its fresh copy is removed. An entry is touched only when it is
// a real folder (not a link) of the effective user; then the record goes.
// Entries no record names are never touched, whatever their names, and
// neither are those of a run still going (its record is locked), in this
// process or another. Failures are silent. Thread-safe.
void SettleUnfinishedSwaps();

}  // namespace zarvek::installer
