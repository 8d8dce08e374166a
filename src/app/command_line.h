#pragma once

#include <string>
#include <vector>

namespace zarvek::installer {

// What the installer's command line chose.
struct CommandLineOptions {
  std::string installDirectory = "/Applications";  // --install-dir DIR
  std::string caFile;                              // --ca-file FILE; empty: the system's
};

enum class CommandLineAction {
  kRun,         // options are filled
  kShowHelp,    // output holds the help text (for standard output)
  kShowVersion, // output holds "<name> <version>" (for standard output)
  kUsageError,  // output holds the error and the usage (for standard error)
};

// Parses the arguments (arguments[0] is the program) without needing an
// application object, so that --help and errors work without a display.
// An unknown option, a missing value or any positional argument is a usage
// error. Qt's own options (-platform …) are not accepted here.
CommandLineAction ParseCommandLine(const std::vector<std::string>& arguments,
                                   CommandLineOptions& options, std::string& output);

}  // namespace zarvek::installer
