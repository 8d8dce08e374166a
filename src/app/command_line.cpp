/*
 * Turns the process arguments into CommandLineOptions and an action for the caller: run, show
 * help, show the version or report a usage error. Qt's parser splits the arguments, then
 * ParseCommandLine checks the values in a fixed order and stops at the first problem, leaving one
 * line of text in output. The install folder is also read from the raw arguments, because its
 * bytes must be judged before Qt converts them. AsksForJson scans the arguments by itself and
 * needs no successful parse.
 */
#include "app/command_line.h"

#include <QCommandLineParser>
#include <QStringList>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <system_error>

#include "core/utf8_text.h"

// The project's version, from the build.
#ifndef ZARVEK_INSTALLER_VERSION
#define ZARVEK_INSTALLER_VERSION "0.0.0"
#endif

namespace zarvek::installer {
namespace {

constexpr char kProgramName[] = "Zarvek Installer";

constexpr char kExitCodesHelp[] =
    "\nExit codes:\n"
    "  0  nothing recorded (the run ended before any outcome)\n"
    "  1  cancelled: by the person, a signal (INT, TERM, HUP) or a --if-* policy\n"
    "  2  another installer was running; it was brought forward instead\n"
    "  3  installed (or the existing installation opened), launched unless\n"
    "     --no-launch or the launch failed\n"
    "  4  failed: configuration, a usage error, no display for a window, or the\n"
    "     session failed\n";

// A usage error's text on one line: Qt's texts may hold line breaks.
std::string OneLine(std::string text) {
  // Each break becomes one space, so "a\r\nb\n" ends as "a", two spaces and "b", with the trailing
  // space dropped.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The value of a policy option, looked up in its list; false for others.
template <typename T>
bool Choose(const QString& value, const std::map<QString, T>& choices, T& chosen) {
  // The match is exact and case-sensitive, so "Quit" does not find "quit". On a miss chosen keeps
  // its old value.
  const auto found = choices.find(value);
  if (found == choices.end()) return false;
  chosen = found->second;
  return true;
}

// True when path names something that is not a folder (a missing path is
// fine: the session creates it).
bool IsSomethingElseThanAFolder(const std::string& path) {
  struct stat status {};
  // stat follows symbolic links, so a link to a folder passes as a folder. If stat fails for
  // whatever reason, the path is not objected to here.
  return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

// The values of --install-dir as they were given, before Qt turns them into
// text ("--install-dir V", "--install-dir=V", and the same with one dash).
std::vector<std::string> RawInstallDirValues(const std::vector<std::string>& arguments) {
  std::vector<std::string> values;
  // Entry 0 is the program's name, not an option.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // A bare "--" ends the options; what follows is positional.
    if (argument == "--") break;
    for (const std::string name : {"--install-dir", "-install-dir"}) {
      if (argument == name && i + 1 < arguments.size()) {
        // Stepping i past the value keeps the outer loop from reading it as an option, so a value
        // of "--" does not end the scan.
        values.push_back(arguments[++i]);
      } else if (argument.rfind(name + "=", 0) == 0) {
        // The extra 1 skips the "=": "--install-dir=/A" gives "/A", and "--install-dir=" gives an
        // empty value.
        values.push_back(argument.substr(name.size() + 1));
      }
    }
  }
  return values;
}

bool AllValidUtf8(const std::vector<std::string>& values) {
  for (const std::string& value : values) {
    // A value passes only if ValidUtf8 gives it back unchanged. An empty list passes, which is the
    // case when the option is absent.
    if (ValidUtf8(value) != value) return false;
  }
  return true;
}

// The folder as an absolute path, from the current folder, lexically
// normalised, without a trailing separator; the path as given when the
// current folder is unknown.
std::string AbsoluteFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return path;
  absolute = absolute.lexically_normal();
  // A path ending in a separator has no filename part, so its parent is the same folder without
  // the separator: "/A/B/../C/" normalises to "/A/C/" and becomes "/A/C". The root "/" is left
  // alone, as it has nothing to strip.
  if (!absolute.has_filename() && absolute != absolute.root_path()) {
    absolute = absolute.parent_path();
  }
  return absolute.string();
}

}  // namespace

// On kRun options is filled and output untouched. Help and version return before anything is
// written to options, but a usage error may leave it partly filled, so the caller should use it
// only after kRun. Help is tested before the option values, so "--help --retries x" still shows
// the help.
CommandLineAction ParseCommandLine(const std::vector<std::string>& arguments,
                                   CommandLineOptions& options, std::string& output) {
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Fetches the newest Zarvek.app from the maker's service, installs it and launches it.");
  // Makes "-silent" mean "--silent" instead of a cluster of one-letter options.
  // RawInstallDirValues and AsksForJson accept the one-dash spelling to match.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption help({"h", "help"}, "Shows this help and exits.");
  const QCommandLineOption version("version", "Shows the installer's version and exits.");
  const QCommandLineOption installDir(
      "install-dir",
      QStringLiteral("Installs the application into DIR (default: %1).").arg(kDefaultInstallDirectory),
      "DIR",
      QString::fromStdString(CommandLineOptions().installDirectory));
  const QCommandLineOption caFile(
      "ca-file", "Trusts the certificate authorities in FILE (PEM) for every HTTPS transfer.",
      "FILE");
  const QCommandLineOption noLaunch("no-launch",
                                    "Installs the application but does not open it.");
  const QCommandLineOption silent(
      "silent", "Runs without a window or questions; needs no display. Progress goes to "
                "standard error, the outcome to standard output.");
  const QCommandLineOption json("json", "With --silent: prints the outcome as one JSON object.");
  const QCommandLineOption quiet("quiet", "With --silent: prints no progress lines.");
  const QCommandLineOption log(
      "log", "Appends the run's steps, warnings and outcome with their times to FILE.", "FILE");
  // The default goes through the same Choose lookup as a typed value, so it must stay one of the
  // words listed there.
  const QCommandLineOption ifInstalled(
      "if-installed",
      "With --silent: what to do when the application is installed already: reinstall "
      "(default), open or cancel.",
      "reinstall|open|cancel", "reinstall");
  const QCommandLineOption ifRunning(
      "if-running",
      "With --silent: what to do when the application is running: quit it (politely, then "
      "forced after 3 seconds) or cancel (default).",
      "quit|cancel", "cancel");
  const QCommandLineOption retries(
      "retries", "With --silent: runs the whole attempt up to N more times after a network "
                 "failure (default 0).",
      "N", "0");
  parser.addOptions({help, version, installDir, caFile, noLaunch, silent, json, quiet, log,
                     ifInstalled, ifRunning, retries});

  QStringList list;
  for (const std::string& argument : arguments) list << QString::fromLocal8Bit(argument);
  // The parser takes the first entry as the program's name, and the help text below reads
  // list.front(), so the list must not be empty.
  if (list.isEmpty()) list << kProgramName;

  const auto usageError = [&output](const std::string& text) {
    output = OneLine(text);
    return CommandLineAction::kUsageError;
  };
  // parse() only reports an error, whereas process() would print it and end the program itself.
  if (!parser.parse(list)) return usageError(parser.errorText().toStdString());
  if (!parser.positionalArguments().isEmpty()) {
    return usageError("Unexpected argument '" +
                      parser.positionalArguments().front().toStdString() + "'.");
  }
  if (parser.isSet(help)) {
    // Without an application object the parser cannot name the program.
    const QString program = list.front().section('/', -1);
    output = parser.helpText().replace("<executable_name>", program).toStdString() +
             kExitCodesHelp;
    return CommandLineAction::kShowHelp;
  }
  if (parser.isSet(version)) {
    output = std::string(kProgramName) + " " + ZARVEK_INSTALLER_VERSION + "\n";
    return CommandLineAction::kShowVersion;
  }
  // Without the option value() returns the default given above, so this catches an empty value
  // typed by the user, as in "--install-dir=".
  if (parser.value(installDir).isEmpty()) {
    return usageError("The value of --install-dir must not be empty.");
  }
  // Has to look at the raw arguments: the conversion to QString can replace bad bytes, after which
  // the damage no longer shows in the parser's value.
  if (!AllValidUtf8(RawInstallDirValues(arguments))) {
    return usageError("The value of --install-dir is not valid UTF-8.");
  }
  // Absolute from here on: the launched application and the tools start in
  // other folders, and a name starting with "-" is then never an option.
  options.installDirectory = AbsoluteFolder(parser.value(installDir).toStdString());
  options.caFile = parser.value(caFile).toStdString();
  options.noLaunch = parser.isSet(noLaunch);
  options.silent = parser.isSet(silent);
  options.json = parser.isSet(json);
  options.quiet = parser.isSet(quiet);
  options.logFile = parser.value(log).toStdString();
  // An absent --log gives an empty value too, which is fine, so isSet must tell the two apart.
  if (parser.isSet(log) && options.logFile.empty()) {
    return usageError("The value of --log must not be empty.");
  }

  if (!options.silent) {
    // Asks whether each option was given, not what it holds, because the policy options have a
    // value even when absent. The first one found in this order is reported.
    for (const QCommandLineOption* option : {&json, &quiet, &ifInstalled, &ifRunning, &retries}) {
      if (parser.isSet(*option)) {
        return usageError("--" + option->names().front().toStdString() + " needs --silent.");
      }
    }
  }
  using Policy = UnattendedPolicy;
  if (!Choose(parser.value(ifInstalled),
              std::map<QString, Policy::IfInstalled>{{"reinstall", Policy::IfInstalled::kReinstall},
                                                     {"open", Policy::IfInstalled::kOpen},
                                                     {"cancel", Policy::IfInstalled::kCancel}},
              options.policy.ifInstalled)) {
    return usageError("Invalid value '" + parser.value(ifInstalled).toStdString() +
                      "' of --if-installed: use reinstall, open or cancel.");
  }
  if (!Choose(parser.value(ifRunning),
              std::map<QString, Policy::IfRunning>{{"quit", Policy::IfRunning::kQuit},
                                                   {"cancel", Policy::IfRunning::kCancel}},
              options.policy.ifRunning)) {
    return usageError("Invalid value '" + parser.value(ifRunning).toStdString() +
                      "' of --if-running: use quit or cancel.");
  }
  bool number = false;
  const int retryCount = parser.value(retries).toInt(&number);
  // toInt clears number for "x", "1.5", an empty value or one beyond the int range. "-1" does
  // convert, so the sign needs its own test.
  if (!number || retryCount < 0) {
    return usageError("Invalid value '" + parser.value(retries).toStdString() +
                      "' of --retries: use a whole number from 0.");
  }
  options.policy.retries = retryCount;
  // Uses the absolute path stored above, so the check and the message concern the very folder the
  // session will get.
  if (IsSomethingElseThanAFolder(options.installDirectory)) {
    return usageError("The install folder '" + options.installDirectory +
                      "' exists and is not a folder.");
  }
  return CommandLineAction::kRun;
}

// Matches whole arguments only and stops at "--", so "--json" after it does not count. It works
// even on a command line that ParseCommandLine refuses.
bool AsksForJson(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--") break;
    if (arguments[i] == "--json" || arguments[i] == "-json") return true;
  }
  return false;
}

}  // namespace zarvek::installer
