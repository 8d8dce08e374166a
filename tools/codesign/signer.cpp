#include "signer.h"

#include <sys/stat.h>
#include <unistd.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "bundle_layout.h"
#include "code_resources.h"
#include "identity.h"
#include "platform/atomic_file.h"
#include "platform/plist_file.h"

namespace zarvek::tools::codesign {
namespace {

constexpr char kResourcesFile[] = "CodeResources";
constexpr char kSignatureFile[] = "CodeSignature";
constexpr char kNotSigned[] = "code object is not signed at all";
constexpr char kTimestampUnavailable[] = "The timestamp service is not available.";
constexpr char kDetritus[] = "resource fork, Finder information, or similar detritus not allowed";

// Attributes the signing tool refuses to seal over, in Linux names.
constexpr const char* kDetritusAttributes[] = {"user.com.apple.FinderInfo",
                                              "user.com.apple.ResourceFork"};

std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

bool WriteFile(const fs::path& path, const std::string& bytes, std::string& error) {
  std::string reason;
  if (zarvek::installer::platform::WriteFileAtomically(path.string(), bytes.data(), bytes.size(),
                                                       0644, reason))
    return true;
  error = "cannot write " + path.string() + ": " + reason;
  return false;
}

bool HasDetritus(const fs::path& path) {
  for (const char* name : kDetritusAttributes) {
    if (::lgetxattr(path.c_str(), name, nullptr, 0) >= 0) return true;
  }
  return false;
}

bool TreeHasDetritus(const fs::path& bundle) {
  if (HasDetritus(bundle)) return true;
  std::error_code ec;
  fs::recursive_directory_iterator it(bundle, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (HasDetritus(it->path())) return true;
  }
  return false;
}

std::string IdentifierOf(const fs::path& bundle) {
  fs::path info = InfoPlistOf(bundle);
  if (!info.empty()) {
    auto read = installer::platform::ReadPlistFile(info.string());
    if (read.root) {
      if (auto id = installer::platform::DictString(read.root.get(), "CFBundleIdentifier"))
        return *id;
    }
  }
  return bundle.stem().string();
}

bool IsFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool SignOne(const fs::path& bundle, const SignOptions& options,
             const SigningIdentity* identity, std::string& error) {
  fs::path folder = SignatureFolder(bundle);
  std::error_code ec;
  fs::file_status folderStatus = fs::symlink_status(folder, ec);
  if (folderStatus.type() == fs::file_type::symlink) {
    error = bundle.string() + ": " + folder.filename().string() + " is a symbolic link";
    return false;
  }
  if (!options.force && fs::exists(folder / kResourcesFile, ec)) {
    error = bundle.string() + ": is already signed";
    return false;
  }
  if (TreeHasDetritus(bundle)) {
    error = bundle.string() + ": " + kDetritus;
    return false;
  }
  CodeResources resources;
  if (!SealTree(bundle, folder, resources.files, error)) {
    error = bundle.string() + ": " + error;
    return false;
  }
  resources.identifier = IdentifierOf(bundle);
  resources.signer = identity ? identity->commonName : kAdHocSigner;
  resources.hardenedRuntime = options.hardenedRuntime;
  std::string encoded = EncodeCodeResources(resources);

  fs::create_directories(folder, ec);
  if (ec) {
    error = bundle.string() + ": cannot create " + folder.string() + ": " + ec.message();
    return false;
  }
  if (!WriteFile(folder / kResourcesFile, encoded, error)) return false;
  if (identity == nullptr) {
    fs::remove(folder / kSignatureFile, ec);
    return true;
  }
  std::string signature;
  if (!SignDetached(*identity, encoded, signature, error)) {
    error = bundle.string() + ": " + error;
    return false;
  }
  return WriteFile(folder / kSignatureFile, signature, error);
}

bool VerifyOne(const fs::path& bundle, std::vector<std::string>& lines) {
  fs::path folder = SignatureFolder(bundle);
  std::optional<std::string> encoded = ReadFile(folder / kResourcesFile);
  if (!encoded) {
    lines.push_back(bundle.string() + ": " + kNotSigned);
    return false;
  }
  CodeResources recorded;
  std::string error;
  if (!DecodeCodeResources(*encoded, recorded, error)) {
    lines.push_back(bundle.string() + ": " + error);
    return false;
  }
  std::optional<std::string> signature = ReadFile(folder / kSignatureFile);
  if (recorded.signer != kAdHocSigner) {
    std::string signer;
    if (!signature || !VerifyDetached(*signature, *encoded, signer, error) ||
        signer != recorded.signer) {
      lines.push_back(bundle.string() +
                      ": invalid signature (code or signature have been modified)");
      return false;
    }
  }
  Seal actual;
  if (!SealTree(bundle, folder, actual, error)) {
    lines.push_back(bundle.string() + ": " + error);
    return false;
  }
  std::vector<std::string> differences = CompareSeals(recorded.files, actual);
  if (differences.empty()) return true;
  lines.push_back(bundle.string() + ": a sealed resource is missing or invalid");
  lines.insert(lines.end(), differences.begin(), differences.end());
  return false;
}

}  // namespace

bool SignBundle(const fs::path& bundle, const SignOptions& options, std::string& error) {
  if (!IsFolder(bundle)) {
    error = bundle.string() + ": bundle format unrecognized, invalid, or unsuitable";
    return false;
  }
  std::optional<SigningIdentity> identity;
  if (options.identity != "-") {
    identity.emplace();
    if (!FindIdentity(options.identity, *identity, error)) return false;
    // No timestamp service is reachable from this machine.
    if (options.timestamp) {
      error = bundle.string() + ": " + kTimestampUnavailable;
      return false;
    }
  }
  const SigningIdentity* signer = identity ? &*identity : nullptr;
  if (options.deep) {
    for (const fs::path& nested : NestedBundles(bundle)) {
      if (!SignOne(nested, options, signer, error)) return false;
    }
  }
  return SignOne(bundle, options, signer, error);
}

bool VerifyBundle(const fs::path& bundle, bool deep, std::vector<std::string>& lines) {
  if (!IsFolder(bundle)) {
    lines.push_back(bundle.string() + ": " + kNotSigned);
    return false;
  }
  if (deep) {
    for (const fs::path& nested : NestedBundles(bundle)) {
      if (!VerifyOne(nested, lines)) {
        lines.push_back("In subcomponent: " + nested.string());
        return false;
      }
    }
  }
  return VerifyOne(bundle, lines);
}

bool DescribeBundle(const fs::path& bundle, std::vector<std::string>& lines) {
  std::optional<std::string> encoded = ReadFile(SignatureFolder(bundle) / kResourcesFile);
  CodeResources recorded;
  std::string error;
  if (!encoded || !DecodeCodeResources(*encoded, recorded, error)) {
    lines.push_back(bundle.string() + ": " + kNotSigned);
    return false;
  }
  lines.push_back("Executable=" + bundle.string());
  lines.push_back("Identifier=" + recorded.identifier);
  if (recorded.signer == kAdHocSigner) {
    lines.push_back("Signature=adhoc");
  } else {
    lines.push_back("Authority=" + recorded.signer);
  }
  lines.push_back(std::string("CodeDirectory flags=") +
                  (recorded.hardenedRuntime ? "0x10000(runtime)" : "0x0(none)"));
  lines.push_back("Sealed Resources files=" + std::to_string(recorded.files.size()));
  return true;
}

}  // namespace zarvek::tools::codesign
