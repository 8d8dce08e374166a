#pragma once

#include <string>
#include <vector>

#include "app/unattended_window.h"
#include "core/install_defaults.h"

namespace zarvek::installer {

// What the installer's command line chose.
struct CommandLineOptions {
  std::string installDirectory = kDefaultInstallDirectory;  // --install-dir DIR
  std::string caFile;                              // --ca-file FILE; empty: the system's
  bool noLaunch = false;                           // --no-launch
  std::string logFile;                             // --log FILE; empty: no step log
  // Unattended runs.
  bool silent = false;                             // --silent
  bool json = false;                               // --json
  bool quiet = false;                              // --quiet: no progress lines
  UnattendedPolicy policy;  // --if-installed, --if-running, --retries
};

enum class CommandLineAction {
  kRun,         // options are filled
  kShowHelp,    // output holds the help text with the exit codes (for standard output)
  kShowVersion, // output holds "<name> <version>" (for standard output)
  kUsageError,  // output holds the problem, one line without a line break
};

// Parses the arguments (arguments[0] is the program) without needing an
// application object, so that --help and errors work without a display.
// An unknown option, a missing value or any positional argument is a usage
// error, and so are a policy value outside its list, a --retries that is
// not a whole number from 0, policy options, --json and --quiet without
// --silent, an empty --log,
// an install folder that exists but is not a folder, and an install folder
// that is not valid UTF-8. The install folder is made absolute (from the
// current folder, lexically normalised). Qt's own options
// (-platform …) are not accepted here.
CommandLineAction ParseCommandLine(const std::vector<std::string>& arguments,
                                   CommandLineOptions& options, std::string& output);

// Whether the arguments ask for the JSON outcome (--json before any "--"),
// read without parsing, so that a usage error can answer in JSON too.
bool AsksForJson(const std::vector<std::string>& arguments);

}  // namespace zarvek::installer
