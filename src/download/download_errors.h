#pragma once

// Every error text the package download hands to its caller. They reach the
// user as alert messages and the maker in reports: keep them stable.
namespace zarvek::installer {

inline constexpr const char kMissingDownloadUrl[] = "Missing download URL.";
inline constexpr const char kOnlyNetworkUrls[] = "Only network download URLs are supported.";
inline constexpr const char kCannotCreateDestination[] = "Failed to create destination file.";
inline constexpr const char kCannotCreateDebugLog[] = "Failed to create curl debug log.";
inline constexpr const char kDownloadCancelled[] = "Download cancelled.";
inline constexpr const char kHttpStatusPrefix[] = "HTTP ";
inline constexpr const char kFileSizeErrorPrefix[] = "Download file size error: ";
inline constexpr const char kCannotComputeMd5[] = "Failed to compute package MD5.";
inline constexpr const char kMd5Mismatch[] = "Package MD5 mismatch.";
inline constexpr const char kCannotComputeSha256[] = "Failed to compute package SHA-256.";
inline constexpr const char kSha256Mismatch[] = "Package SHA-256 mismatch.";
// A package fetched in clear text could be swapped on the way; without a
// digest nothing would notice.
inline constexpr const char kInsecureLinkWithoutDigest[] =
    "The package link is not secure (HTTP) and no digest was given to check it.";
inline constexpr const char kDownloadFailed[] = "Download failed.";
// The If-Range line of a resumed request could not be allocated.
inline constexpr const char kCannotAddResumeHeader[] = "Failed to add the If-Range request header.";
// Room for the package: the announced size checked against the free space
// before the first byte is written, and a disk that ran full while writing.
inline constexpr const char kNotEnoughSpacePrefix[] = "Not enough disk space: ";
inline constexpr const char kDiskFilledDuringDownload[] =
    "Not enough disk space: the disk became full while the package was downloading.";

}  // namespace zarvek::installer
