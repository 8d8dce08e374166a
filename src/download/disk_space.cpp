/*
 * Compares an announced package size with the free space behind an open descriptor and words the
 * refusal in megabytes.
 */
#include "download/disk_space.h"

#include <sys/statvfs.h>

#include "download/download_errors.h"

namespace zarvek::installer {
namespace {

constexpr std::uint64_t kBytesPerMegabyte = 1000000;

}  // namespace

bool HasRoomFor(int fd, long long announcedBytes, std::string& error) {
  if (announcedBytes < 0) return true;
  struct statvfs info {};
  if (::fstatvfs(fd, &info) != 0) return true;
  // f_bavail counts units of f_frsize; both are widened first so that the product is not computed
  // in a narrower type.
  const std::uint64_t freeBytes =
      static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
  const auto needed = static_cast<std::uint64_t>(announcedBytes);
  if (needed <= freeBytes) return true;
  error = NotEnoughSpaceMessage(needed, freeBytes);
  return false;
}

std::string NotEnoughSpaceMessage(std::uint64_t neededBytes, std::uint64_t freeBytes) {
  // 1,500,001 needed bytes give 2 MB, while 1,499,999 free bytes give 1 MB.
  const std::uint64_t neededMb = (neededBytes + kBytesPerMegabyte - 1) / kBytesPerMegabyte;
  const std::uint64_t freeMb = freeBytes / kBytesPerMegabyte;
  return std::string(kNotEnoughSpacePrefix) + "the package needs " + std::to_string(neededMb) +
         " MB, " + std::to_string(freeMb) + " MB are free.";
}

}  // namespace zarvek::installer
