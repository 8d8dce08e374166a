// codesign: seals application bundles and checks seals.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "identity.h"
#include "signer.h"
#include "tool_cli.h"

namespace {

using namespace zarvek::tools;
using namespace zarvek::tools::codesign;

constexpr char kTool[] = "codesign";

// The limits are repeated here in figures: those for CodeResources come from kSealLimits and the 1
// MiB for CodeSignature from kMaxSignatureBytes, so change them together.
constexpr char kUsage[] =
    "Usage: codesign --sign IDENTITY [--force] [--deep] [--options runtime]\n"
    "                [--timestamp[=none]] PATH...\n"
    "       codesign --verify [--deep] [--strict] [--verbose] PATH...\n"
    "       codesign --display [--verbose] PATH\n"
    "\n"
    "Signing writes <content>/_CodeSignature/CodeResources, an XML property list\n"
    "with the SHA-256 digest of every file of the bundle and the target of every\n"
    "symbolic link (links are never followed); <content> is Contents/ for an\n"
    "application, the version folder that Versions/Current names for a\n"
    "framework, or the bundle folder itself. --deep seals nested bundles\n"
    "(.app, .framework, .bundle, .appex, .xpc, .plugin, ...) first, innermost\n"
    "first. Files carrying Finder information or a resource fork are refused.\n"
    "A framework whose Versions/Current does not lead to a real folder inside\n"
    "its own Versions folder is refused; the seal is written where the kernel\n"
    "resolves that folder, never through a path spelled differently.\n"
    "\n"
    "Limits: Info.plist is read as PlistBuddy reads files (at most 8 MiB,\n"
    "128 levels, 200000 values, 32 MiB of text and data once expanded);\n"
    "CodeResources must be a regular file (not a link) of at most 32 MiB,\n"
    "8 levels, 1000000 values and 64 MiB of text and data; CodeSignature at\n"
    "most 1 MiB. A file past a limit fails the command.\n"
    "\n"
    "IDENTITY \"-\" signs ad hoc. Any other IDENTITY names a certificate and key\n"
    "pair in the keystore folder: NAME.cert.pem beside NAME.key.pem (PEM), found\n"
    "by the certificate's common name (exact, else a unique part of it) or its\n"
    "SHA-1 fingerprint. The manifest is then signed with CMS into\n"
    "_CodeSignature/CodeSignature. Keystore folder: $ZARVEK_CODESIGN_KEYSTORE,\n"
    "else $XDG_CONFIG_HOME/zarvek/codesign, else ~/.config/zarvek/codesign.\n"
    "No timestamp service is reachable from this tool: --timestamp with a named\n"
    "identity fails as it does offline; ad hoc signatures carry no timestamp.\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

// kNone means that no mode option has been seen yet. ParseArguments does not succeed with it, so
// Run gets one of the other three.
enum class Mode { kNone, kSign, kVerify, kDisplay };

// The deep flag inside sign serves --verify as well as --sign.
struct Options {
  Mode mode = Mode::kNone;
  SignOptions sign;
  bool verbose = false;
  std::vector<std::string> paths;
};

// Takes the value of an option given as "--name=value" or "--name value".
bool TakeValue(const std::vector<std::string>& args, std::size_t& i, const std::string& name,
               const std::string& shortName, std::string& value) {
  // Only the long name has the "=" form: "--sign=Dev" gives "Dev", while "-s=Dev" matches nothing
  // here and ends up as an unknown option. "--sign=" yields an empty value and true, so the caller
  // must check for that.
  const std::string& arg = args[i];
  if (arg.rfind(name + "=", 0) == 0) {
    value = arg.substr(name.size() + 1);
    return true;
  }
  if (arg != name && (shortName.empty() || arg != shortName)) return false;
  // Returning false would mean "not this option" and let the caller try the next one, so a missing
  // value ends the program here with the usage status.
  if (i + 1 >= args.size()) {
    PrintError(kTool, "option " + arg + " needs a value");
    std::exit(2);
  }
  // Moves the caller's index on, so that the value is not read again as an argument. The next
  // argument is taken whatever it looks like, which is what lets "--sign -" mean ad hoc.
  value = args[++i];
  return true;
}

// Naming the same mode twice is accepted; a second, different mode is refused.
bool SetMode(Options& options, Mode mode) {
  if (options.mode != Mode::kNone && options.mode != mode) return false;
  options.mode = mode;
  return true;
}

// Options and paths may come in any order. On false, error names an unknown option or an
// unsupported flag, and stays as it was for conflicting modes, an empty identity, or no mode or
// path at all.
bool ParseArguments(const std::vector<std::string>& args, Options& options,
                    std::string& error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string value;
    if (arg == "--force" || arg == "-f") {
      options.sign.force = true;
    } else if (arg == "--deep") {
      options.sign.deep = true;
    } else if (arg == "--strict" || arg == "--verbose" || arg.rfind("--verbose=", 0) == 0) {
      // Any level, such as --verbose=4, sets the same flag. --strict leaves the flag as it was, so
      // "--verbose --strict" stays verbose.
      options.verbose = options.verbose || arg != "--strict";
    } else if (arg == "--verify" || arg == "-v") {
      // Here -v selects verifying, not verbose output.
      if (!SetMode(options, Mode::kVerify)) return false;
    } else if (arg == "--display" || arg == "-d" || arg == "-dv" || arg == "-dvv") {
      // Short options are compared whole, not letter by letter, so each accepted spelling is
      // listed.
      if (!SetMode(options, Mode::kDisplay)) return false;
    } else if (arg == "--timestamp") {
      options.sign.timestamp = true;
    } else if (arg.rfind("--timestamp=", 0) == 0) {
      // Any value other than none counts as a request for a timestamp. The last option wins:
      // "--timestamp --timestamp=none" ends as false.
      options.sign.timestamp = arg != "--timestamp=none";
    } else if (TakeValue(args, i, "--sign", "-s", value)) {
      if (!SetMode(options, Mode::kSign) || value.empty()) return false;
      options.sign.identity = value;
    } else if (TakeValue(args, i, "--options", "-o", value)) {
      if (value != "runtime") {
        error = "unsupported option flags: " + value;
        return false;
      }
      options.sign.hardenedRuntime = true;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      error = "unknown option " + arg;
      return false;
    } else {
      options.paths.push_back(arg);
    }
  }
  return options.mode != Mode::kNone && !options.paths.empty();
}

// "Foo.app/" has an empty last component as a path, so its stem would give no fallback identifier;
// "Foo.app" gives "Foo". A path of "/" alone is kept.
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Handles the paths in order and stops at the first failure with status 1. Bundles signed before
// it stay signed, and later paths are not touched.
int Run(const Options& options) {
  for (const std::string& rawPath : options.paths) {
    fs::path path = WithoutTrailingSlashes(rawPath);
    std::vector<std::string> lines;
    std::string error;
    bool ok = true;
    switch (options.mode) {
      case Mode::kSign:
        ok = SignBundle(path, options.sign, error);
        if (!ok) lines.push_back(error);
        break;
      case Mode::kVerify:
        ok = VerifyBundle(path, options.sign.deep, lines);
        if (ok && options.verbose) {
          std::fprintf(stderr, "%s: valid on disk\n%s: satisfies its Designated Requirement\n",
                       path.c_str(), path.c_str());
        }
        break;
      case Mode::kDisplay:
        ok = DescribeBundle(path, lines);
        if (ok) {
          for (const std::string& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
          // The description is already printed without the tool's name; clearing it keeps the
          // error loop below from printing it again. After a failure the lines are kept for that
          // loop.
          lines.clear();
        }
        break;
      case Mode::kNone:
        break;
    }
    for (const std::string& line : lines) PrintError(kTool, line);
    if (!ok) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The 2 equals the status that TakeValue exits with and kUsage gives for a usage error; keep
  // them alike.
  return ToolMain<Options>(argc, argv, {kTool, kUsage, 2}, ParseArguments, Run);
}
