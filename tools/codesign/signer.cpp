/*
 * Seals bundles, checks them against their seals and describes the seals. Signing records the
 * whole tree in a CodeResources manifest and, for a named identity, signs the manifest's exact
 * bytes into CodeSignature beside it. Verifying reads the manifest back, checks that signature
 * first, then builds a new seal of the tree and compares the two. Both sides must leave out the
 * same signature folder. With deep, nested bundles are handled before the outer one, whose seal
 * covers their signature files too.
 */
#include "signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "bundle_layout.h"
#include "code_resources.h"
#include "identity.h"
#include "platform/atomic_file.h"
#include "platform/plist_file.h"
#include "unique_fd.h"

namespace zarvek::tools::codesign {
namespace {

constexpr char kResourcesFile[] = "CodeResources";
constexpr char kSignatureFile[] = "CodeSignature";
// Used for a folder without a seal file and also for a path to verify that is not a folder.
constexpr char kNotSigned[] = "code object is not signed at all";
constexpr char kTimestampUnavailable[] = "The timestamp service is not available.";
constexpr char kDetritus[] = "resource fork, Finder information, or similar detritus not allowed";

// Attributes the signing tool refuses to seal over, in Linux names.
constexpr const char* kDetritusAttributes[] = {"user.com.apple.FinderInfo",
                                              "user.com.apple.ResourceFork"};

// The seal and its signature are read only as regular files in place (no
// link followed) and only up to a size no real seal reaches.
constexpr std::size_t kMaxSignatureBytes = 1u << 20;

// Keeps a bundle that was never signed (kMissing) apart from one whose seal is there but cannot be
// used (kRefused, with error set).
enum class ReadOutcome { kRead, kMissing, kRefused };

ReadOutcome ReadSealFile(const fs::path& path, std::size_t limit, std::string& bytes,
                         std::string& error) {
  // O_NOFOLLOW makes a link in the last place fail with ELOOP. O_NONBLOCK keeps the open from
  // waiting on a pipe without a writer, so that the file type check below can refuse it.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) {
    // Saved at once, because building the message may change errno.
    const int err = errno;
    // ENOTDIR means that a parent, such as the signature folder, is not a folder, so there is no
    // seal file either.
    if (err == ENOENT || err == ENOTDIR) return ReadOutcome::kMissing;
    error = path.filename().string() +
            (err == ELOOP ? " is a symbolic link" : ": " + std::string(std::strerror(err)));
    return ReadOutcome::kRefused;
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer is about the very file that is read
  // below.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path.filename().string() + " is not a regular file";
    return ReadOutcome::kRefused;
  }
  // A file of exactly limit bytes passes; one byte more is refused before anything is read.
  if (static_cast<std::size_t>(st.st_size) > limit) {
    error = path.filename().string() + " is larger than " + std::to_string(limit) + " bytes";
    return ReadOutcome::kRefused;
  }
  bytes.clear();
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got == 0) return ReadOutcome::kRead;
    if (got < 0 && errno == EINTR) continue;
    // The size is checked again because the file may grow while it is read. The test for a
    // negative count comes first, so that -1 is not cast to a huge size.
    if (got < 0 || bytes.size() + static_cast<std::size_t>(got) > limit) {
      error = path.filename().string() + " cannot be read";
      return ReadOutcome::kRefused;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

// The message holds the full path of the file, so SignOne passes it on without putting the
// bundle's name in front.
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
    // A size of 0 only asks for the length, so an attribute with an empty value counts as well.
    // lgetxattr looks at a link itself, not at its target.
    if (::lgetxattr(path.c_str(), name, nullptr, 0) >= 0) return true;
  }
  return false;
}

bool TreeHasDetritus(const fs::path& bundle) {
  // The walk below yields only what lies under bundle, so the folder itself is checked separately.
  // Linked folders are not entered.
  if (HasDetritus(bundle)) return true;
  std::error_code ec;
  fs::recursive_directory_iterator it(bundle, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (HasDetritus(it->path())) return true;
  }
  return false;
}

// CFBundleIdentifier of the bundle's Info.plist (read through the bounded
// reader), else the bundle's name. False when an Info.plist is there but is
// refused.
bool IdentifierOf(const fs::path& bundle, const fs::path& contentRoot, std::string& identifier,
                  std::string& error) {
  // Set first, so it stays when there is no Info.plist or no such key: "Foo.app" gives "Foo".
  identifier = bundle.stem().string();
  fs::path info = InfoPlistIn(contentRoot);
  if (info.empty()) return true;
  auto read = installer::platform::ReadPlistFile(info.string());
  if (!read.root) {
    error = "Info.plist is not a valid property list: " + read.description;
    return false;
  }
  if (auto id = installer::platform::DictString(read.root.get(), "CFBundleIdentifier"))
    identifier = *id;
  return true;
}

// Follows links, so a link to a bundle folder is accepted; an error counts as not a folder.
bool IsFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Seals one bundle without looking for nested ones; a null identity means ad hoc. Every check
// comes before the first write, so a bundle refused by one of them keeps the signature it had.
bool SignOne(const fs::path& bundle, const SignOptions& options,
             const SigningIdentity* identity, std::string& error) {
  fs::path root;
  if (!ContentRoot(bundle, root, error)) {
    error = bundle.string() + ": " + error;
    return false;
  }
  fs::path folder = SignatureFolderIn(root);
  std::error_code ec;
  // Looks at the folder entry itself: through a link the seal would be written somewhere else. A
  // folder that does not exist yet passes and is created below.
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
  // The signature folder is left out because the manifest cannot hold its own digest, and
  // CodeSignature is written only after it.
  if (!IdentifierOf(bundle, root, resources.identifier, error) ||
      !SealTree(bundle, folder, resources.files, error)) {
    error = bundle.string() + ": " + error;
    return false;
  }
  // The name goes into the manifest and so is covered by the signature; VerifyOne compares it with
  // the name in the certificate.
  resources.signer = identity ? identity->commonName : kAdHocSigner;
  resources.hardenedRuntime = options.hardenedRuntime;
  // Encoded once: the same bytes are written and signed, and VerifyOne checks the signature over
  // the bytes it reads, not over a new encoding.
  std::string encoded = EncodeCodeResources(resources);

  fs::create_directories(folder, ec);
  if (ec) {
    error = bundle.string() + ": cannot create " + folder.string() + ": " + ec.message();
    return false;
  }
  if (!WriteFile(folder / kResourcesFile, encoded, error)) return false;
  if (identity == nullptr) {
    // Removes a signature left by an earlier signing with a named identity, which would belong to
    // the old manifest. A file that is not there is no error.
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

// Reads and decodes the seal of bundle. False with the message lines: "not
// signed at all" when there is no seal file, the reason otherwise.
bool ReadSeal(const fs::path& bundle, fs::path& folder, std::string& encoded,
              CodeResources& recorded, std::vector<std::string>& lines) {
  // Besides the decoded seal, the caller gets folder and the raw bytes, which VerifyOne needs for
  // the signature check.
  fs::path root;
  std::string error;
  if (!ContentRoot(bundle, root, error)) {
    lines.push_back(bundle.string() + ": " + error);
    return false;
  }
  folder = SignatureFolderIn(root);
  switch (ReadSealFile(folder / kResourcesFile, kSealLimits.maxBytes, encoded, error)) {
    case ReadOutcome::kMissing:
      lines.push_back(bundle.string() + ": " + kNotSigned);
      return false;
    case ReadOutcome::kRefused:
      lines.push_back(bundle.string() + ": the seal is unreadable: " + error);
      return false;
    case ReadOutcome::kRead:
      break;
  }
  if (!DecodeCodeResources(encoded, recorded, error)) {
    lines.push_back(bundle.string() + ": " + error);
    return false;
  }
  return true;
}

bool VerifyOne(const fs::path& bundle, std::vector<std::string>& lines) {
  fs::path folder;
  std::string encoded;
  CodeResources recorded;
  if (!ReadSeal(bundle, folder, encoded, recorded, lines)) return false;
  std::string error;
  // An ad hoc seal has no CodeSignature file to check.
  if (recorded.signer != kAdHocSigner) {
    std::string signature;
    std::string signer;
    // The order matters: the signature must be read before it is verified, and signer is filled
    // only by a successful check. All three failures end in the same message, so the text in error
    // is not shown.
    if (ReadSealFile(folder / kSignatureFile, kMaxSignatureBytes, signature, error) !=
            ReadOutcome::kRead ||
        !VerifyDetached(signature, encoded, signer, error) ||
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
  // The recorded seal goes first; swapped, missing files would be reported as added.
  std::vector<std::string> differences = CompareSeals(recorded.files, actual);
  if (differences.empty()) return true;
  lines.push_back(bundle.string() + ": a sealed resource is missing or invalid");
  lines.insert(lines.end(), differences.begin(), differences.end());
  return false;
}

}  // namespace

// The identity is settled before any bundle is touched, so a wrong name or a refused timestamp
// changes nothing on disk.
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
      // Only a named identity gets here; for ad hoc signing the timestamp option is ignored.
      error = bundle.string() + ": " + kTimestampUnavailable;
      return false;
    }
  }
  const SigningIdentity* signer = identity ? &*identity : nullptr;
  if (options.deep) {
    // Signing a nested bundle writes files inside the outer one, so doing it after the outer seal
    // would make that seal fail. The same options apply to each bundle: without force, one nested
    // bundle that is already signed stops the run, and those sealed before it stay sealed.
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
        // Follows the nested bundle's own lines and says where they come from. The first failure
        // ends the check, so the outer bundle is not looked at.
        lines.push_back("In subcomponent: " + nested.string());
        return false;
      }
    }
  }
  return VerifyOne(bundle, lines);
}

// Shows what the manifest records; neither the signature nor the files are checked here.
bool DescribeBundle(const fs::path& bundle, std::vector<std::string>& lines) {
  fs::path folder;
  std::string encoded;
  CodeResources recorded;
  if (!ReadSeal(bundle, folder, encoded, recorded, lines)) return false;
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
