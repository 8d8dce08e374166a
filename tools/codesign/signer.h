#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zarvek::tools::codesign {

namespace fs = std::filesystem;

struct SignOptions {
  std::string identity;        // "-" for ad hoc
  bool force = false;          // replace an existing signature
  bool deep = false;           // seal nested bundles first
  bool hardenedRuntime = false;
  bool timestamp = false;      // ask for a secure timestamp (named identities)
};

// Seals bundle (and, with deep, every nested bundle first) into
// <content root>/_CodeSignature/CodeResources, and for a named identity a
// detached CMS signature of that file in _CodeSignature/CodeSignature.
// On failure error holds the message (without the tool's name).
bool SignBundle(const fs::path& bundle, const SignOptions& options, std::string& error);

// Checks the seal of bundle (with deep, of its nested bundles too). On
// failure lines holds the message lines.
bool VerifyBundle(const fs::path& bundle, bool deep, std::vector<std::string>& lines);

// Describes the signature: identifier, signer, flags. False when unsigned.
bool DescribeBundle(const fs::path& bundle, std::vector<std::string>& lines);

}  // namespace zarvek::tools::codesign
