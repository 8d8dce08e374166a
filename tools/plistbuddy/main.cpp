// PlistBuddy: reads and edits property-list files from the command line.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/plist_file.h"
#include "plist_commands.h"
#include "tool_cli.h"

namespace {

using namespace zarvek::tools;
using namespace zarvek::installer::platform;
using zarvek::tools::plistbuddy::RunPlistCommand;

constexpr char kTool[] = "PlistBuddy";

constexpr char kUsage[] =
    "Usage: PlistBuddy -c \"<command>\" [-c \"<command>\" ...] <file.plist>\n"
    "\n"
    "Commands (Entry is \":\"-separated keys and array indices, e.g. :Key:0):\n"
    "  Print [Entry]             print the entry (the whole list without one)\n"
    "  Set Entry Value           set the entry to Value, keeping its type\n"
    "  Add Entry Type [Value]    add an entry; Type is string, integer, real,\n"
    "                            bool, data, dict or array\n"
    "  Delete Entry              remove the entry\n"
    "\n"
    "Value is the rest of the command after one space, taken as it stands.\n"
    "Commands run in order; the first failing one stops the run and nothing is\n"
    "written. Changes are saved in the file's own form (XML or binary); a\n"
    "missing file is created as XML.\n"
    "\n"
    "Limits: a file larger than 8 MiB (8388608 bytes), nested deeper than 128\n"
    "levels, or expanding to more than 200000 values or 32 MiB of text and data\n"
    "(a binary file's shared objects count at every use) is refused unread, as\n"
    "is a binary file with a string holding a NUL character or malformed UTF-16.\n"
    "Exit status: 0 success, 1 failure.\n";

// commands keeps the order of the -c options, which is the order they run in. It may be empty; Run
// then only reads the file and checks its top level.
struct Options {
  std::vector<std::string> commands;
  std::string file;
};

// Refuses without a message: the usage says it all.
bool ParseArguments(const std::vector<std::string>& args, Options& options,
                    std::string& /*error*/) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The argument after -c is taken whatever it looks like, and the file may stand before,
    // between or after the commands: "a.plist -c Print" and "-c Print a.plist" mean the same.
    if (args[i] == "-c") {
      if (i + 1 >= args.size()) return false;
      options.commands.push_back(args[++i]);
    } else if (options.file.empty()) {
      options.file = args[i];
    } else {
      return false;
    }
  }
  return !options.file.empty();
}

int Run(const Options& options) {
  PlistReadResult read = ReadPlistFile(options.file);
  // A missing file starts as an empty dictionary in memory. It reaches the disk only when a
  // command changes it, so a lone Print leaves no file behind.
  if (read.status == PlistReadStatus::kNotFound) {
    std::printf("File Doesn't Exist, Will Create: %s\n", options.file.c_str());
    read.root.reset(plist_new_dict());
    read.format = PlistFormat::kXml;
  } else if (read.status != PlistReadStatus::kOk) {
    PrintError(kTool, "Error Reading File: " + options.file + ": " + read.description);
    return 1;
  }
  // Commands find entries by key or index, so a list whose root is a bare string or number is
  // refused before the first command.
  plist_type rootType = plist_get_node_type(read.root.get());
  if (rootType != PLIST_DICT && rootType != PLIST_ARRAY) {
    PrintError(kTool, "Error Reading File: " + options.file + ": the top level is not a container");
    return 1;
  }
  bool changed = false;
  for (const std::string& command : options.commands) {
    std::string printed;
    std::string error;
    // Edits are made in memory only. A failure here returns before the write, so earlier edits of
    // the same run are dropped, though text that earlier Print commands sent out stays shown.
    if (!RunPlistCommand(read.root.get(), command, printed, changed, error)) {
      PrintError(kTool, error);
      return 1;
    }
    // Written by length, since a data value can hold zero bytes that would end a %s early.
    std::fwrite(printed.data(), 1, printed.size(), stdout);
  }
  if (!changed) return 0;
  std::string error;
  if (!WritePlistFile(options.file, read.root.get(), read.format, error)) {
    PrintError(kTool, error);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return ToolMain<Options>(argc, argv, {kTool, kUsage, 1}, ParseArguments, Run);
}
