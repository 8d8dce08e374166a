#pragma once

// A copy of the assembled installer bundle that talks to another maker
// service than the deployment's: the end-to-end test's service on its own
// ports, or an address that refuses at once (the start-up benchmark).

#include <string>

namespace zarvek::testing {

// Copies the bundle `source` (".../Zarvek Installer.app") to `destination`
// (which must not exist), links kept as links, and sets ApiHost, PayHost and
// DownloadHost of the copy's Contents/Resources/config.plist to `host`
// ("https://localhost:40001"; scheme, host and port, no trailing slash).
// Everything else, the executable and its Info.plist included, stays as the
// build assembled it. False with an English text in error.
bool CopyInstallerBundle(const std::string& source, const std::string& destination,
                         const std::string& host, std::string& error);

}  // namespace zarvek::testing
