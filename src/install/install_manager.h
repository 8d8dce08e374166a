#pragma once

#include <string>

#include "core/installer_config.h"

namespace zarvek::installer {

// Turns a downloaded package (ZIP, disk image or bundle) into an installed,
// finalised bundle named config.appName in the install folder. A bundle
// package is a folder, or one file holding the ZIP of the folder (how a
// bundle arrives by download). Stateless: make one on the installation thread
// for one call.
class InstallManager {
 public:
  // installDirectory: empty means "/Applications". installedAppPath is
  // written with the target path once the copy succeeded (also when
  // finalising then fails), and not before. error is written only on
  // failure, with the first failure's text. Blocks while the tools run.
  bool InstallPackage(const std::string& packagePath, const InstallerConfig& config,
                      const std::string& installDirectory, std::string& installedAppPath,
                      std::string& error);

 private:
  bool InstallFromZip(const std::string& packagePath, const InstallerConfig& config,
                      const std::string& targetPath, std::string& installedAppPath,
                      std::string& error);
  bool InstallFromDiskImage(const std::string& packagePath, const InstallerConfig& config,
                            const std::string& targetPath, std::string& installedAppPath,
                            std::string& error);
  bool InstallBundle(const std::string& bundlePath, const InstallerConfig& config,
                     const std::string& targetPath, std::string& installedAppPath,
                     std::string& error);
};

}  // namespace zarvek::installer
