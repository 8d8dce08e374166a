#pragma once

// The per-user folder where attached images appear, and the records that
// tell which of its folders attach made.
//
// The folder is $ZARVEK_VOLUMES_DIR when set, else
// $XDG_RUNTIME_DIR/zarvek-volumes, else /tmp/zarvek-volumes-<uid>. It must
// be a real folder owned by the user and closed to others (0700). Every
// attached volume is a folder in it; a record in its ".attached" subfolder,
// named like the volume folder, holds the attach identifier and the
// folder's device and inode, so detach removes only what attach made.

#include <string>
#include <vector>

namespace zarvek::tools {

// Creates the volumes folder when missing and checks it. Sets `folder` to
// its real path.
bool OpenVolumesFolder(std::string& folder, std::string& error);

// Claims a new, empty mount folder named after the volume ("Name", then
// "Name 1", "Name 2"...). A slash and control characters are replaced; a
// leading full stop too, since hidden names are the folder's own.
bool ClaimMountFolder(const std::string& volumesFolder, const std::string& volumeName,
                      std::string& mountPoint, std::string& error);

// Writes the record for a mount folder made by attach `attachId`.
bool RecordMount(const std::string& volumesFolder, const std::string& mountPoint,
                 const std::string& attachId, std::string& error);

// The mount folders recorded with the same attach identifier as
// `mountPoint`. Fails when `mountPoint` is not a folder that attach made.
bool FindAttachedSet(const std::string& volumesFolder, const std::string& mountPoint,
                     std::vector<std::string>& mountPoints, std::string& error);

// Removes a mount folder and its record.
bool RemoveMount(const std::string& volumesFolder, const std::string& mountPoint,
                 std::string& error);

}  // namespace zarvek::tools
