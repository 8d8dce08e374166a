#pragma once

#include <string>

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

// Copies the bundle at source to target, replacing what is there. Leftover
// siblings of an interrupted earlier run are cleaned first (an old bundle
// whose replacement never arrived is put back). Then a bundle holding a
// symbolic link that leads outside it is refused before anything of it is
// written (CheckBundleLinksStayInside). The copy is made in a hidden sibling
// of target and swapped into place only when it is complete, so a failed
// copy leaves an existing target as it was; the old bundle is removed
// afterwards. Then the quarantine attribute is removed from target (outcome
// ignored). On failure writes "Failed to copy app bundle: " and the reason.
bool CopyAppBundle(const std::string& source, const std::string& target, std::string& error);

// The mount point in the disk-image tool's attach output, read as the
// property list it is: the "mount-point" string of the first entity of
// "system-entities" that has one, entities decoded ("R&amp;D" is "R&D").
// Output that is not a property list, or a mount-point that is not a
// string, is unparsable; a list without one has no mount point. On failure
// writes the message and returns false.
bool ParseMountPoint(const std::string& attachOutput, std::string& mountPoint,
                     std::string& error);

// Names of the hidden siblings CopyAppBundle uses next to target.
std::string StagingPrefix(const std::string& target);   // new copies
std::string DisplacedPrefix(const std::string& target); // old bundles moved aside

}  // namespace zarvek::installer
