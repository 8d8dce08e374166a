#pragma once

#include <string>

namespace zarvek::installer::platform {

// What a run leaves in the installer's temporary folder (the package, the
// download traces, extraction folders) is listed there, in a file of its
// own, before each entry is made. A run that ends normally forgets the list
// (its files stay, as the download and install steps leave them); a run that
// was killed leaves it, and the next run removes exactly the entries listed.
//
// Threads: NoteRunEntry may be called from any thread; the other two belong
// to the start and the end of a session, when no worker writes the list.
// Failures are silent: the list only ever narrows what is removed.

// Lists path when it names an entry directly inside InstallerTempFolder();
// any other path is ignored. Call before making the entry.
void NoteRunEntry(const std::string& path);

// Removes the entries a run that did not end listed, then the list. Only
// entries of the list are touched, and only when the folder passes the
// installer's safety checks; a folder entry is removed only when it is a real
// folder (not a link) owned by this user. Call after the single-instance
// check, so that no other run of this user is writing there.
void RemoveEntriesOfUnfinishedRun();

// Drops the list at the normal end of a run; the entries stay.
void ForgetRunEntries();

}  // namespace zarvek::installer::platform
