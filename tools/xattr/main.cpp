// xattr: extended attributes under their macOS names.
//
//   xattr [-r] PATH...              list attribute names
//   xattr -p NAME PATH...           print a value
//   xattr -w NAME VALUE PATH...     write a value
//   xattr -d [-r] NAME PATH...      remove one attribute
//   xattr -c [-r] PATH...           remove all attributes
//
// A macOS name such as com.apple.quarantine is stored on Linux as
// user.com.apple.quarantine. Symbolic links are never followed: a link's own
// attributes are read or changed. With -r, folders are handled recursively.
// -c removes the "user." attributes only; others belong to the system.
// Exit status 0 on success; otherwise 1, after trying every path.

#include <cstdio>
#include <string>
#include <vector>

#include "tool_cli.h"
#include "tree_walk.h"
#include "xattrs.h"

namespace {

using namespace zarvek::tools;

constexpr const char* kTool = "xattr";

constexpr const char* kUsage =
    "usage: xattr [-r] PATH...\n"
    "       xattr -p NAME PATH...\n"
    "       xattr -w NAME VALUE PATH...\n"
    "       xattr -d [-r] NAME PATH...\n"
    "       xattr -c [-r] PATH...\n"
    "\n"
    "Lists, prints, writes or removes extended attributes. Names are the\n"
    "macOS ones (com.apple.quarantine), kept in Linux's user. namespace.\n"
    "Symbolic links are not followed.\n"
    "\n"
    "  -r          act on folders recursively\n"
    "  -c          remove every attribute\n"
    "  -d NAME     remove NAME; a missing attribute is not an error\n"
    "  -p NAME     print the value of NAME\n"
    "  -w NAME V   set NAME to V\n"
    "  -h, --help  show this text\n";

enum class Mode { kList, kPrint, kWrite, kDelete, kClear };

struct Invocation {
  Mode mode = Mode::kList;
  bool recursive = false;
  std::string name;
  std::string value;
  std::vector<std::string> paths;
};

bool ParseArguments(const std::vector<std::string>& args, Invocation& call,
                    std::string& error) {
  size_t i = 0;
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
    if (args[i] == "--") { ++i; break; }
    for (char flag : args[i].substr(1)) {
      switch (flag) {
        case 'r': call.recursive = true; break;
        case 'c': call.mode = Mode::kClear; break;
        case 'd': call.mode = Mode::kDelete; break;
        case 'p': call.mode = Mode::kPrint; break;
        case 'w': call.mode = Mode::kWrite; break;
        case 's': case 'l': case 'x': break;  // accepted, no effect here
        default: error = std::string("unknown option -") + flag; return false;
      }
    }
  }
  const bool named = call.mode == Mode::kPrint || call.mode == Mode::kWrite ||
                     call.mode == Mode::kDelete;
  if (named) {
    if (i >= args.size()) { error = "missing attribute name"; return false; }
    call.name = ToLinuxXattrName(args[i++]);
  }
  if (call.mode == Mode::kWrite) {
    if (i >= args.size()) { error = "missing attribute value"; return false; }
    call.value = args[i++];
  }
  call.paths.assign(args.begin() + static_cast<long>(i), args.end());
  if (call.paths.empty()) { error = "missing path"; return false; }
  return true;
}

// Applies the invocation to one file. Problems are printed; false if any.
bool ApplyToFile(const Invocation& call, const std::string& path, bool showPath) {
  std::string error;
  bool ok = true;
  switch (call.mode) {
    case Mode::kList: {
      std::vector<std::string> names;
      if (!ListXattrs(path, names, error)) break;
      for (const std::string& name : names) {
        if (!IsUserXattr(name)) continue;
        if (showPath) std::printf("%s: ", path.c_str());
        std::printf("%s\n", ToMacXattrName(name).c_str());
      }
      return true;
    }
    case Mode::kPrint: {
      std::string value;
      if (!GetXattr(path, call.name, value, error)) break;
      if (showPath) std::printf("%s: ", path.c_str());
      std::fwrite(value.data(), 1, value.size(), stdout);
      std::printf("\n");
      return true;
    }
    case Mode::kWrite:
      if (SetXattr(path, call.name, call.value, error)) return true;
      break;
    case Mode::kDelete: {
      bool missing = false;
      if (RemoveXattr(path, call.name, missing, error)) return true;
      break;
    }
    case Mode::kClear: {
      std::vector<std::string> names;
      if (!ListXattrs(path, names, error)) break;
      for (const std::string& name : names) {
        bool missing = false;
        std::string removeError;
        if (IsUserXattr(name) && !RemoveXattr(path, name, missing, removeError)) {
          PrintError(kTool, removeError);
          ok = false;
        }
      }
      return ok;
    }
  }
  PrintError(kTool, error);
  return false;
}

bool ApplyToPath(const Invocation& call, const std::string& path, bool showPath) {
  if (!call.recursive) return ApplyToFile(call, path, showPath);
  bool ok = true;
  std::string error;
  const bool walked = WalkTree(path, [&](const std::string& entry, const std::string&,
                                         const struct stat&, WalkPhase phase,
                                         std::string&) {
    if (phase == WalkPhase::kEnter && !ApplyToFile(call, entry, true)) ok = false;
    return WalkAction::kContinue;
  }, error);
  if (!walked) {
    PrintError(kTool, error);
    return false;
  }
  return ok;
}

int Run(const Invocation& call) {
  bool ok = true;
  for (const std::string& path : call.paths)
    if (!ApplyToPath(call, path, call.paths.size() > 1)) ok = false;
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return ToolMain<Invocation>(argc, argv, {kTool, kUsage, 1}, ParseArguments, Run);
}
