/*
 * Puts together a small installer bundle on disk from the options: an Info.plist, optionally a
 * program, the chosen languages from the source tree and one of several forms of config.plist. The
 * file system calls here are the throwing kind, so a missing source file ends in an exception.
 */
#include "installer_bundle.h"

#include <filesystem>

#include "plist_builder.h"
#include "temp_dir.h"

namespace zarvek::testing {

namespace fs = std::filesystem;

void MakeInstallerBundle(const std::string& bundle, const InstallerBundleOptions& options) {
  const fs::path contents = fs::path(bundle) / "Contents";
  // Starting empty keeps languages or a configuration of an earlier bundle out, and copy_file
  // would fail on a program already there.
  fs::remove_all(bundle);
  fs::create_directories(contents / "Resources");

  PlistEntries info = {{"CFBundleIdentifier", options.identifier},
                       {"CFBundleDevelopmentRegion", std::string("en")}};
  // Without an executable the bundle gets neither a MacOS folder nor the CFBundleExecutable key.
  if (!options.executable.empty()) {
    const fs::path program(options.executable);
    fs::create_directories(contents / "MacOS");
    fs::copy_file(program, contents / "MacOS" / program.filename());
    // The key holds the bare file name, the same one the copy got: /build/app gives app.
    info.emplace_back("CFBundleExecutable", program.filename().string());
  }
  WriteDictPlist((contents / "Info.plist").string(), info);

  for (const std::string& language : options.languages) {
    const std::string folder = language + ".lproj";
    fs::copy(fs::path(ZARVEK_SOURCE_DIR) / "resources" / folder, contents / "Resources" / folder,
             fs::copy_options::recursive);
  }

  const std::string config = (contents / "Resources" / "config.plist").string();
  switch (options.config) {
    case InstallerBundleOptions::Config::kNone:
      break;
    case InstallerBundleOptions::Config::kArrayRoot:
      // Well-formed XML whose root is an array, for readers that expect a dictionary.
      WriteFile(config,
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<plist version=\"1.0\"><array><string>ApiHost</string></array></plist>\n");
      break;
    case InstallerBundleOptions::Config::kHosts: {
      PlistEntries values = {{"Environment", std::string("dev")},
                             {"ApiHost", options.hosts},
                             {"PayHost", options.hosts},
                             {"DownloadHost", options.hosts}};
      // Without this option the Version key is absent, not empty.
      if (options.version) values.emplace_back("Version", std::string("1.0.0"));
      WriteDictPlist(config, values);
      break;
    }
  }
}

}  // namespace zarvek::testing
