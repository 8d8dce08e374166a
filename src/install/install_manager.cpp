#include "install/install_manager.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/install_defaults.h"
#include "install/bundle_steps.h"
#include "install/command_runner.h"
#include "install/finalize.h"
#include "install/install_messages.h"
#include "install/package_checks.h"
#include "platform/run_leftovers.h"
#include "platform/runtime_settings.h"
#include "platform/tool_paths.h"

namespace zarvek::installer {
namespace {

namespace fs = std::filesystem;
using platform::Tool;
using platform::ToolPath;


// <package folder>/extract_<seconds since 1970>; removed once the bundle is
// installed, left for a look after a failure.
std::string ExtractionFolder(const std::string& packagePath) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     platform::Now().time_since_epoch())
                     .count();
  return (fs::path(packagePath).parent_path() / ("extract_" + std::to_string(seconds))).string();
}

// Copies bundle to targetPath and finalises this run's own copy before it
// replaces the target, so that a run never stamps or signs a bundle another
// run put there meanwhile. installedAppPath is set once the copy is in place,
// also when finalising failed.
bool CopyAndFinalize(const std::string& bundle, const InstallerConfig& config,
                     const std::string& targetPath, std::string& installedAppPath,
                     std::string& error) {
  CopySteps steps;
  steps.prepare = [&config](const std::string& staged, std::string& stepError) {
    return FinalizeInstalledApp(staged, config, stepError);
  };
  bool placed = false;
  const bool ok = CopyAppBundle(bundle, targetPath, steps, placed, error);
  if (placed) installedAppPath = targetPath;
  return ok;
}

// A folder, or a link to one.
bool IsFolder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

bool InstallManager::InstallPackage(const std::string& packagePath, const InstallerConfig& config,
                                    const std::string& installDirectory,
                                    std::string& installedAppPath, std::string& error) {
  std::string folder = installDirectory.empty() ? kDefaultInstallDirectory : installDirectory;
  std::string targetPath = (fs::path(folder) / config.appName).string();

  if (!CheckPackageFile(packagePath, error)) return false;

  std::string extension;
  switch (ClassifyPackage(packagePath, extension)) {
    case PackageKind::kZip:
      return InstallFromZip(packagePath, config, targetPath, installedAppPath, error);
    case PackageKind::kDiskImage:
      return InstallFromDiskImage(packagePath, config, targetPath, installedAppPath, error);
    case PackageKind::kBundle:
      // A download is one file: a bundle served over HTTP arrives as the ZIP
      // of its folder under the bundle's name. Only a folder is copied as is.
      if (!IsFolder(packagePath))
        return InstallFromZip(packagePath, config, targetPath, installedAppPath, error);
      return InstallBundle(packagePath, config, targetPath, installedAppPath, error);
    case PackageKind::kUnsupported:
      break;
  }
  error = messages::kUnsupportedPackageType + extension;
  return false;
}

bool InstallManager::InstallFromZip(const std::string& packagePath, const InstallerConfig& config,
                                    const std::string& targetPath, std::string& installedAppPath,
                                    std::string& error) {
  std::string extractFolder = ExtractionFolder(packagePath);
  platform::NoteRunEntry(extractFolder);
  std::error_code ec;
  fs::create_directories(extractFolder, ec);
  if (ec) {
    error = messages::kExtractFolderFailed + extractFolder + ": " + ec.message();
    return false;
  }
  int exitCode = 0;
  std::string output;
  if (!RunCommand({ToolPath(Tool::kDitto), "-x", "-k", packagePath, extractFolder}, exitCode,
                  output)) {
    error = messages::kUnzipFailed + output;
    return false;
  }
  const bool installed = InstallBundle(FindAppBundle(extractFolder, config.appName), config,
                                       targetPath, installedAppPath, error);
  if (installed) fs::remove_all(extractFolder, ec);  // the copy is in place: only space is lost
  return installed;
}

bool InstallManager::InstallFromDiskImage(const std::string& packagePath,
                                          const InstallerConfig& config,
                                          const std::string& targetPath,
                                          std::string& installedAppPath, std::string& error) {
  int exitCode = 0;
  std::string output;
  if (!RunCommand({ToolPath(Tool::kHdiutil), "attach", "-nobrowse", "-plist", packagePath},
                  exitCode, output)) {
    error = messages::kMountFailed + output;
    return false;
  }
  // Without a mount point there is nothing to detach: the image stays.
  std::string mountPoint;
  if (!ParseMountPoint(output, mountPoint, error)) return false;

  std::string bundle = FindAppBundle(mountPoint, config.appName);
  if (bundle.empty()) {
    DetachDmg(mountPoint);
    error = messages::kBundleNotFoundInDmg;
    return false;
  }
  const bool installed = CopyAndFinalize(bundle, config, targetPath, installedAppPath, error);
  DetachDmg(mountPoint);
  return installed;
}

bool InstallManager::InstallBundle(const std::string& bundlePath, const InstallerConfig& config,
                                   const std::string& targetPath, std::string& installedAppPath,
                                   std::string& error) {
  if (bundlePath.empty()) {
    error = messages::kBundleNotFoundInPackage;
    return false;
  }
  return CopyAndFinalize(bundlePath, config, targetPath, installedAppPath, error);
}

}  // namespace zarvek::installer
