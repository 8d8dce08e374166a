#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/bounded_plist.h"

namespace zarvek::tools::codesign {

namespace fs = std::filesystem;

// One sealed entry: a regular file by the SHA-256 of its bytes, a symbolic
// link by its target text (never followed).
struct SealedEntry {
  bool isLink = false;
  std::string value;  // 32 digest bytes, or the link target
  bool operator==(const SealedEntry&) const = default;
};

// Paths relative to the bundle folder, '/'-separated, sorted.
using Seal = std::map<std::string, SealedEntry>;

// The content of _CodeSignature/CodeResources: an XML property list.
struct CodeResources {
  Seal files;
  std::string identifier;
  std::string signer;  // "adhoc" or the signing certificate's common name
  bool hardenedRuntime = false;
};

inline constexpr char kAdHocSigner[] = "adhoc";

// Bounds for reading a seal: four values per sealed file (key, entry, its
// key, digest), so a quarter of a million files; entries nest three deep.
inline constexpr installer::platform::PlistLimits kSealLimits = {
    32u * 1024u * 1024u, 8, 1'000'000, 64u * 1024u * 1024u};

// Seals every file and link below bundle except those under exclude (the
// bundle's own signature folder). Fails on other kinds of entries (devices,
// pipes, sockets) and on read errors.
bool SealTree(const fs::path& bundle, const fs::path& exclude, Seal& seal, std::string& error);

std::string EncodeCodeResources(const CodeResources& resources);
// Parses a seal within kSealLimits; error names the fault.
bool DecodeCodeResources(const std::string& bytes, CodeResources& resources, std::string& error);

// One line per difference: "file modified: P", "file missing: P",
// "file added: P"; empty when the seals agree.
std::vector<std::string> CompareSeals(const Seal& recorded, const Seal& actual);

}  // namespace zarvek::tools::codesign
