/*
 * Changes the identifier in a bundle's Info.plist, either in place or inside a ZIP package. For a
 * package it unpacks into a work folder, edits the bundle there and packs the folder again. The
 * first step that fails ends the work with its text in error.
 */
#include "bundle_identity.h"

#include <filesystem>

#include "bounded_run.h"
#include "platform/plist_file.h"

namespace zarvek::testing {

namespace fs = std::filesystem;
namespace platform = zarvek::installer::platform;

bool SetBundleIdentifier(const std::string& bundle, const std::string& identifier,
                         std::string& error) {
  const std::string info = bundle + "/Contents/Info.plist";
  platform::PlistReadResult read = platform::ReadPlistFile(info);
  if (read.status != platform::PlistReadStatus::kOk ||
      plist_get_node_type(read.root.get()) != PLIST_DICT) {
    error = "cannot read the dictionary of " + info + ": " + read.description;
    return false;
  }
  // The dictionary takes ownership of the new node and replaces an existing value, so the node is
  // not freed here.
  plist_dict_set_item(read.root.get(), "CFBundleIdentifier", plist_new_string(identifier.c_str()));
  return platform::WritePlistFile(info, read.root.get(), read.format, error);
}

bool RepackageWithIdentifier(const std::string& package, const std::string& zip,
                             const std::string& work, const std::string& identifier,
                             std::string& error) {
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work, ec);
  if (ec) {
    error = "cannot make " + work + ": " + ec.message();
    return false;
  }
  const BoundedRun extract = RunBounded({"unzip", "-q", package, "-d", work});
  // The exit code stays -1 when unzip could not start or overran the time limit, so this one test
  // covers those cases too.
  if (extract.exitCode != 0) {
    error = "unzip " + package + " failed: " + extract.errors;
    return false;
  }
  if (!SetBundleIdentifier(work + "/Zarvek.app", identifier, error)) return false;
  // zip adds to an archive that already exists, which would keep stale entries, so the old one
  // goes first. Since the shell changes into work before packing, a relative zip path would be
  // taken from there; pass an absolute one.
  fs::remove(zip, ec);
  // zip names the entries relative to its working folder.
  const BoundedRun pack = RunBounded(
      {"/bin/sh", "-c", "cd \"$1\" && exec zip -q -y -r \"$2\" .", "sh", work, zip});
  if (pack.exitCode != 0) {
    error = "zip " + zip + " failed: " + pack.errors;
    return false;
  }
  return true;
}

}  // namespace zarvek::testing
