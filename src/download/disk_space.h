#pragma once

#include <cstdint>
#include <string>

namespace zarvek::installer {

// Room for the package on the file system of an open destination file.
// Called on the download thread; touches nothing but the descriptor.

// True when the file system holding fd has at least announcedBytes free for
// this user (fstatvfs f_bavail). A size below zero (not announced) and a file
// system that cannot be asked count as room. Otherwise error holds
// NotEnoughSpaceMessage(announcedBytes, free).
bool HasRoomFor(int fd, long long announcedBytes, std::string& error);

// "Not enough disk space: the package needs N MB, M MB are free." with
// decimal megabytes, needed rounded up and free rounded down, so the two
// never read as equal.
std::string NotEnoughSpaceMessage(std::uint64_t neededBytes, std::uint64_t freeBytes);

}  // namespace zarvek::installer
