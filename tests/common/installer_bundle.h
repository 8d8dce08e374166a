// The one way tests lay out an installer bundle in a temporary folder: the
// executable (or none), an Info.plist with an identifier of the test's own,
// the installer's string tables and a config.plist as the test needs it.
#pragma once

#include <string>
#include <vector>

namespace zarvek::testing {

struct InstallerBundleOptions {
  // What Contents/Resources/config.plist holds.
  enum class Config {
    kNone,       // no config.plist
    kArrayRoot,  // a property list whose root is an array
    kHosts,      // the "dev" environment, every host `hosts`
  };

  // Copied to Contents/MacOS under its own file name, which becomes
  // CFBundleExecutable; empty: a bundle of resources alone.
  std::string executable;
  // CFBundleIdentifier: never the product's, so that the single-instance
  // check and the running-copy checks meet only this test's processes.
  std::string identifier;
  // The installer's own tables (resources/<language>.lproj) copied in.
  std::vector<std::string> languages = {"en"};
  Config config = Config::kHosts;
  // Scheme, host and port of the maker service for Config::kHosts.
  std::string hosts;
  // Also the configured Version (1.0.0) with Config::kHosts.
  bool version = true;
};

// Lays the bundle out at `bundle`, replacing whatever is there. Throws (as
// the file helpers do) when a part cannot be written.
void MakeInstallerBundle(const std::string& bundle, const InstallerBundleOptions& options);

}  // namespace zarvek::testing
