// The product's fixed install facts, defined once for every subsystem that
// needs them.
#pragma once

namespace zarvek::installer {

// Where the application is installed when nothing else is chosen.
inline constexpr char kDefaultInstallDirectory[] = "/Applications";

// The smallest package accepted, 1 MiB: both the download and the install
// refuse anything smaller.
inline constexpr long long kMinimumPackageBytes = 1048576;

}  // namespace zarvek::installer
