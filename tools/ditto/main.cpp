// ditto: copies folder trees and extracts ZIP archives.
//
//   ditto [--noextattr] [--noqtn] SOURCE DEST
//   ditto -x -k ZIP DEST
//
// Exit status 0 on success; otherwise 1 with a message on standard error.

#include <clocale>
#include <string>
#include <vector>

#include "tool_cli.h"
#include "tree_copy.h"
#include "zip_extract.h"

namespace {

constexpr const char* kTool = "ditto";

// ToolMain prints this on standard output for help and, through PrintUsageError, on standard error
// after a refused command line.
constexpr const char* kUsage =
    "usage: ditto [--noextattr] [--noqtn] SOURCE DEST\n"
    "       ditto -x -k ZIP DEST\n"
    "\n"
    "Copies SOURCE to DEST keeping modes, symbolic links (as links), hard\n"
    "links, times and extended attributes. A folder's contents are merged\n"
    "into DEST, which is created with its parents when missing.\n"
    "\n"
    "With -x -k, extracts the ZIP archive into DEST. The whole archive is\n"
    "refused when any entry would land outside DEST (absolute or \"..\" names,\n"
    "writes through symbolic links, links leading out); nothing is written\n"
    "to DEST unless every entry passed, and a refused archive leaves nothing.\n"
    "Limits: at most 100000 entries and 4 GiB (4294967296 bytes) expanded in\n"
    "all, no more than 100 times the archive's own size (any archive may\n"
    "expand to 64 MiB, 67108864 bytes) and no more than the free space of\n"
    "DEST; entries may not overlap in the archive, nor expand past their\n"
    "declared sizes.\n"
    "\n"
    "  --noextattr  do not copy extended attributes (also --norsrc)\n"
    "  --noqtn      do not copy the com.apple.quarantine attribute\n"
    "  -h, --help   show this text\n";

// Filled by ParseArguments and read by Run. The defaults describe a plain copy; the copy options
// have no effect on an extraction.
struct Invocation {
  bool extract = false;
  bool zip = false;
  zarvek::tools::CopyOptions copy;
  std::vector<std::string> operands;
};

// Options and operands may be mixed in any order, so whatever depends on their combination or
// number is checked after the loop.
bool ParseArguments(const std::vector<std::string>& args, Invocation& call,
                    std::string& error) {
  bool optionsDone = false;
  for (const std::string& arg : args) {
    // An empty argument, a lone "-" and everything after "--" are operands. The size test also
    // guarantees that arg[1] exists in the branches below.
    if (optionsDone || arg.size() < 2 || arg[0] != '-') {
      call.operands.push_back(arg);
    } else if (arg == "--") {
      optionsDone = true;
    } else if (arg == "--noextattr" || arg == "--norsrc") {
      call.copy.extendedAttributes = false;
    } else if (arg == "--noqtn") {
      call.copy.quarantine = false;
    } else if (arg == "--extattr" || arg == "--rsrc" || arg == "--qtn" ||
               arg == "--sequesterRsrc" || arg == "-V" || arg == "-v") {
      // Accepted for compatibility; these are the defaults here.
    } else if (arg[1] != '-') {
      // Single letters may be joined, so "-xk", "-kx" and "-x -k" mean the same. "-V" and "-v"
      // were matched above as whole arguments: "-xV" sets extract and is then refused for its V.
      for (char flag : arg.substr(1)) {
        if (flag == 'x') call.extract = true;
        else if (flag == 'k') call.zip = true;
        else if (flag == 'c') { error = "creating archives (-c) is not supported"; return false; }
        else { error = std::string("unknown option -") + flag; return false; }
      }
    } else {
      error = "unknown option " + arg;
      return false;
    }
  }
  // Tested here and not inside the loop, because -k may come in a later argument than -x.
  if (call.extract && !call.zip) {
    error = "only ZIP archives (-x -k) can be extracted";
    return false;
  }
  if (call.operands.size() != 2) {
    error = "expected a source and a destination";
    return false;
  }
  return true;
}

// Both operands exist because ParseArguments accepts exactly two. The called function fills error
// on failure, and PrintError puts the tool's name in front of it.
int Run(const Invocation& call) {
  std::string error;
  const bool ok = call.extract
      ? zarvek::tools::ExtractZip(call.operands[0], call.operands[1], error)
      : zarvek::tools::CopyTree(call.operands[0], call.operands[1], call.copy, error);
  if (!ok) {
    zarvek::tools::PrintError(kTool, error);
    return 1;
  }
  return 0;
}

}  // namespace

// A program starts in the "C" locale, so the locale is set before ToolMain can reach an archive.
// Where C.UTF-8 is not installed, the one from the environment is used.
int main(int argc, char** argv) {
  // Entry names are UTF-8; libarchive converts them through the locale.
  if (!std::setlocale(LC_ALL, "C.UTF-8")) std::setlocale(LC_ALL, "");
  // Run is called just for arguments that ParseArguments accepted. The 1 is the status for refused
  // arguments, the same as Run returns for a failed copy or extraction.
  return zarvek::tools::ToolMain<Invocation>(argc, argv, {kTool, kUsage, 1}, ParseArguments,
                                             Run);
}
