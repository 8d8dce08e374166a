// hdiutil: attaches and detaches disk images.
//
//   hdiutil attach [-nobrowse] [-plist] [-readonly] [-quiet] IMAGE
//   hdiutil detach MOUNTPOINT [-quiet] [-force]
//
// Exit status 0 on success; otherwise 1 with a message on standard error.

#include <cstdio>
#include <string>
#include <vector>

#include "attach.h"
#include "detach.h"
#include "tool_cli.h"

namespace {

using namespace zarvek::tools;

constexpr const char* kTool = "hdiutil";

constexpr const char* kUsage =
    "usage: hdiutil attach [-nobrowse] [-plist] [-readonly] [-quiet] IMAGE\n"
    "       hdiutil detach MOUNTPOINT [-quiet] [-force]\n"
    "\n"
    "attach extracts every file system of IMAGE (UDIF disk images with zlib,\n"
    "bzip2, ADC, LZFSE, LZMA or raw chunks; ISO 9660 and HFS+ volumes) with\n"
    "7-Zip into a new folder of the volumes folder, and prints where: with\n"
    "-plist as a property list whose system-entities hold each mount-point.\n"
    "The volumes folder is $ZARVEK_VOLUMES_DIR, else\n"
    "$XDG_RUNTIME_DIR/zarvek-volumes, else /tmp/zarvek-volumes-<uid>;\n"
    "7-Zip is $ZARVEK_SEVEN_ZIP, else /usr/bin/7zz.\n"
    "\n"
    "Limits: an image whose partitions and files declare more than 1024 times\n"
    "the image's own size (or 64 MiB, if that is more), or more than the space\n"
    "free in the volumes folder, is refused before anything is written. Of the\n"
    "image's extended attributes only those the platform's files carry map\n"
    "across (to user.); trusted.*, security.*, system.* and com.apple.system.*\n"
    "are dropped.\n"
    "\n"
    "detach removes the volumes of the attach that made MOUNTPOINT. It\n"
    "refuses any folder that attach did not make.\n"
    "\n"
    "  -h, --help  show this text\n";

// The parsed command line. After ParseArguments succeeds, verb is "attach" or "detach" and
// operands holds exactly one path, which Attach and Detach rely on when they take operands[0].
struct Invocation {
  std::string verb;
  bool plist = false;
  bool quiet = false;
  std::vector<std::string> operands;
};

bool ParseArguments(const std::vector<std::string>& args, Invocation& call,
                    std::string& error) {
  if (args.empty()) {
    error = "missing verb";
    return false;
  }
  call.verb = args[0];
  // The verb is settled here, before any option is looked at, so Run can treat whatever is not
  // "attach" as "detach".
  if (call.verb != "attach" && call.verb != "detach") {
    error = "unknown verb " + call.verb;
    return false;
  }
  // Options and the operand may come in any order: "detach /v/Disk -force" and "detach -force
  // /v/Disk" give the same result. Both verbs accept the same options, so "detach -plist" parses
  // too and simply has no effect.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-plist") call.plist = true;
    else if (arg == "-quiet") call.quiet = true;
    else if (arg == "-nobrowse" || arg == "-readonly" || arg == "-noverify" ||
             arg == "-noautoopen" || arg == "-noautofsck" || arg == "-force")
      continue;  // accepted; this is how every volume is attached or detached here
    else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" is shorter than two characters and counts as an operand. An image whose name
      // starts with a dash has to be given with a folder in front, such as "./-disk.dmg".
      error = "unknown option " + arg;
      return false;
    } else {
      call.operands.push_back(arg);
    }
  }
  if (call.operands.size() != 1) {
    error = call.verb == "attach" ? "expected one image" : "expected one mount point";
    return false;
  }
  return true;
}

// Nothing goes to standard output until the whole attach has succeeded, so a script that reads it
// never gets a partial list.
int Attach(const Invocation& call) {
  std::vector<AttachedVolume> volumes;
  std::string error;
  if (!AttachImage(call.operands[0], volumes, error)) {
    PrintError(kTool, error);
    return 1;
  }
  // The property list wins over -quiet: a caller that asks for both still gets the mount points.
  // Without either option, each volume is one line of content hint, tab and mount point.
  if (call.plist) {
    std::fputs(AttachPlist(volumes).c_str(), stdout);
  } else if (!call.quiet) {
    for (const AttachedVolume& volume : volumes)
      std::printf("%s\t%s\n", volume.contentHint.c_str(), volume.mountPoint.c_str());
  }
  return 0;
}

int Detach(const Invocation& call) {
  std::vector<std::string> removed;
  std::string error;
  if (!DetachVolume(call.operands[0], removed, error)) {
    PrintError(kTool, error);
    return 1;
  }
  // Only the success lines are silenced by -quiet; errors are printed above in either case.
  if (!call.quiet)
    for (const std::string& path : removed) std::printf("\"%s\" ejected.\n", path.c_str());
  return 0;
}

int Run(const Invocation& call) {
  return call.verb == "attach" ? Attach(call) : Detach(call);
}

}  // namespace

int main(int argc, char** argv) {
  return ToolMain<Invocation>(argc, argv, {kTool, kUsage, 1}, ParseArguments, Run);
}
