#pragma once

#include <functional>
#include <string>

#include "install/bundle_swap.h"

namespace zarvek::installer {

// The application bundle to install below root: root/bundleName when that
// is a real folder, else the first real folder named *.app met by a
// depth-first walk that visits an entry before its contents, skips folders
// it may not open and does not enter linked folders. A symbolic link is
// never a bundle, and a bundle's resolved path must lie below root's: a
// package cannot offer a folder outside its own tree. Empty text when there
// is none or root cannot be walked.
std::string FindAppBundle(const std::string& root, const std::string& bundleName);

// Asks the disk-image tool to detach the image mounted at mountPoint, once;
// the outcome is ignored.
void DetachDmg(const std::string& mountPoint);

// Copies the bundle at source to target, replacing what is there. First the
// entries that earlier runs of this user recorded and left behind when they
// were killed are settled (SettleUnfinishedSwaps: an old bundle whose
// replacement never arrived is put back); entries of other runs, recorded or
// not, are never touched. Then a bundle holding a symbolic link that leads
// outside it is refused before anything of it is written
// (CheckBundleLinksStayInside). The copy is made in a hidden sibling of
// target named with this run's random token (bundle_swap.h), recorded while
// the run lasts, cleared of the quarantine attribute (outcome ignored), and
// swapped into place only when it is complete, so a failed copy leaves an
// existing target as it was; the old bundle is removed afterwards. Two runs,
// in one process or several, of one user or several, may copy to the same
// target at once: each works on its own entries only, and target always
// holds one whole copy, in the end the one swapped in last (where the file
// system cannot exchange two names, one of the runs may fail instead).
// Blocks while the tools run. On failure writes "Failed to copy app bundle: "
// and the reason.
bool CopyAppBundle(const std::string& source, const std::string& target, std::string& error);

// What a caller may add to CopyAppBundle.
struct CopySteps {
  // Runs on this run's complete copy at staged, before the swap, on the
  // calling thread: what it does (finalising, say) reaches this run's copy
  // only, never a bundle another run put at target meanwhile. When it fails
  // the copy still replaces target, and its error is the run's.
  std::function<bool(const std::string& staged, std::string& error)> prepare;
  // The renames of the swap (SwapIntoPlace); empty: the system's.
  RenameCall rename;
};

// CopyAppBundle with steps. placed: true exactly when the copy is at target
// (also when prepare failed). error is written only on failure: the copy's,
// else prepare's own text.
bool CopyAppBundle(const std::string& source, const std::string& target, const CopySteps& steps,
                   bool& placed, std::string& error);

// The mount point in the disk-image tool's attach output, read as the
// property list it is: the "mount-point" string of the first entity of
// "system-entities" that has one, entities decoded ("R&amp;D" is "R&D").
// Output that is not a property list, or a mount-point that is not a
// string, is unparsable; a list without one has no mount point. On failure
// writes the message and returns false.
bool ParseMountPoint(const std::string& attachOutput, std::string& mountPoint,
                     std::string& error);

}  // namespace zarvek::installer
