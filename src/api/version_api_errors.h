#pragma once

#include <cstddef>

namespace zarvek::installer {

// The version query's error texts. They reach users as alert messages after
// "Failed to fetch download info from version API: " and stay as they are.
inline constexpr char kVersionApiErrorPrefix[] =
    "Failed to fetch download info from version API: ";
inline constexpr char kVersionApiRequestFailed[] = "Version API request failed.";
inline constexpr char kInvalidVersionApiUrl[] = "Invalid version API URL.";
inline constexpr char kInvalidVersionApiResponse[] = "Invalid version API response.";
inline constexpr char kVersionApiNon200Status[] = "Version API returned non-200 status.";
inline constexpr char kVersionApiMissingData[] = "Version API response missing data.";
inline constexpr char kVersionApiMissingLink[] = "Version API response missing download link.";
// Added: no real answer comes near the cap, so a larger body is a broken or
// hostile server and is not collected.
inline constexpr std::size_t kMaxVersionResponseBytes = 4 * 1024 * 1024;
inline constexpr char kVersionApiResponseTooLarge[] =
    "Version API response is larger than 4 MiB.";
inline constexpr char kVersionApiOutOfMemory[] = "Out of memory while building the request.";

}  // namespace zarvek::installer
