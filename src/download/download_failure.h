#pragma once

namespace zarvek::installer {

// What kind of failure ended a download; callers decide on this, never on
// the text, which is for people and reports.
enum class DownloadFailure {
  kNone,       // the download succeeded
  kNetwork,    // no usable answer: connection, TLS, HTTP status, short body, no link
  kChecksum,   // the bytes arrived but failed the size floor or a digest
  kDiskSpace,  // the package does not fit; another attempt would not help
  kLocal,      // a local file or folder could not be made or used
  kCancelled,  // Cancel was called
  kRefused,    // the link may not be used at all (scheme, clear text without a digest)
};

// Whether another attempt of the whole download may succeed.
inline bool IsRetryable(DownloadFailure kind) {
  return kind == DownloadFailure::kNetwork || kind == DownloadFailure::kChecksum;
}

}  // namespace zarvek::installer
