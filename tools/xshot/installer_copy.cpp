/*
 * Copies a bundle tree, then rewrites three host entries in the copy's property list, leaving the
 * source untouched. The steps run in order and stop at the first failure; one after the copy
 * leaves the destination behind, and a second call with that destination is then refused.
 */
#include "installer_copy.h"

#include <filesystem>
#include <system_error>

#include "platform/plist_file.h"

namespace zarvek::testing {

namespace fs = std::filesystem;
namespace platform = zarvek::installer::platform;

bool CopyInstallerBundle(const std::string& source, const std::string& destination,
                         const std::string& host, std::string& error) {
  std::error_code ec;
  // A recursive copy into an existing folder would merge the two trees.
  if (fs::exists(destination, ec)) {
    error = destination + " exists already";
    return false;
  }
  fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
           ec);
  if (ec) {
    error = "cannot copy " + source + " to " + destination + ": " + ec.message();
    return false;
  }
  const std::string config = destination + "/Contents/Resources/config.plist";
  platform::PlistReadResult read = platform::ReadPlistFile(config);
  if (read.status != platform::PlistReadStatus::kOk ||
      plist_get_node_type(read.root.get()) != PLIST_DICT) {
    error = "cannot read the dictionary of " + config + ": " + read.description;
    return false;
  }
  for (const char* key : {"ApiHost", "PayHost", "DownloadHost"}) {
    // The dictionary takes ownership of the new node, so it is not freed here.
    plist_dict_set_item(read.root.get(), key, plist_new_string(host.c_str()));
  }
  // Reusing the format that was read keeps a binary or XML list as it was.
  return platform::WritePlistFile(config, read.root.get(), read.format, error);
}

}  // namespace zarvek::testing
