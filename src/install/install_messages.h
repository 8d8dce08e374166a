#pragma once

// Every error text of package installation and finalising, in one place.
// Texts ending in ": " are followed by a tool's captured output.
namespace zarvek::installer::messages {

inline constexpr char kPackageNotFound[] = "Package file not found.";
inline constexpr char kPackageTooSmallPrefix[] = "Downloaded package is too small (";
inline constexpr char kPackageTooSmallSuffix[] = " bytes).";
inline constexpr char kPackageIsHtml[] =
    "Downloaded package is not a valid installer file (server returned an HTML error page).";
inline constexpr char kUnsupportedPackageType[] = "Unsupported package type: .";
inline constexpr char kUnzipFailed[] = "Failed to unzip package: ";
inline constexpr char kBundleNotFoundInPackage[] = "Application bundle not found in package.";
inline constexpr char kMountFailed[] = "Failed to mount DMG: ";
inline constexpr char kMountPointNotFound[] = "DMG mount point not found.";
inline constexpr char kMountPlistUnparsable[] = "Failed to parse hdiutil plist output.";
inline constexpr char kBundleNotFoundInDmg[] = "Application bundle not found in DMG.";
inline constexpr char kCopyFailed[] = "Failed to copy app bundle: ";
inline constexpr char kStampFailed[] = "Failed to set ZarvekChannel in Info.plist: ";
inline constexpr char kCodesignFailed[] = "Failed to codesign installed app: ";

// Texts of this system's own checks, each after one of the prefixes above or
// standing alone.
inline constexpr char kExtractFolderFailed[] = "Failed to create the extraction folder ";
inline constexpr char kInfoPlistIsLink[] =
    "Contents/Info.plist or Contents is a symbolic link; refusing to edit it.";
inline constexpr char kInfoPlistUnreadable[] = "Cannot read the status of ";
inline constexpr char kSwapFailed[] = "cannot move the new copy into place: ";
inline constexpr char kBundleLinkLeadsOutside[] =
    "Application bundle contains a link that leads outside it.";
inline constexpr char kBundleLinksUnchecked[] = "cannot check the links of ";

}  // namespace zarvek::installer::messages
