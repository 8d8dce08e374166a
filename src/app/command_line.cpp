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

// The value of a policy option, looked up in its list; false for others.
template <typename T>
bool Choose(const QString& value, const std::map<QString, T>& choices, T& chosen) {
  const auto found = choices.find(value);
  if (found == choices.end()) return false;
  chosen = found->second;
  return true;
}

// True when path names something that is not a folder (a missing path is
// fine: the session creates it).
bool IsSomethingElseThanAFolder(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

// The values of --install-dir as they were given, before Qt turns them into
// text ("--install-dir V", "--install-dir=V", and the same with one dash).
std::vector<std::string> RawInstallDirValues(const std::vector<std::string>& arguments) {
  std::vector<std::string> values;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") break;
    for (const std::string name : {"--install-dir", "-install-dir"}) {
      if (argument == name && i + 1 < arguments.size()) {
        values.push_back(arguments[++i]);
      } else if (argument.rfind(name + "=", 0) == 0) {
        values.push_back(argument.substr(name.size() + 1));
      }
    }
  }
  return values;
}

bool AllValidUtf8(const std::vector<std::string>& values) {
  for (const std::string& value : values) {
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
  if (!absolute.has_filename() && absolute != absolute.root_path()) {
    absolute = absolute.parent_path();
  }
  return absolute.string();
}

}  // namespace

CommandLineAction ParseCommandLine(const std::vector<std::string>& arguments,
                                   CommandLineOptions& options, std::string& output) {
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Fetches the newest Zarvek.app from the maker's service, installs it and launches it.");
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption help({"h", "help"}, "Shows this help and exits.");
  const QCommandLineOption version("version", "Shows the installer's version and exits.");
  const QCommandLineOption installDir(
      "install-dir", "Installs the application into DIR (default: /Applications).", "DIR",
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
  parser.addOptions(
      {help, version, installDir, caFile, noLaunch, silent, json, ifInstalled, ifRunning, retries});

  QStringList list;
  for (const std::string& argument : arguments) list << QString::fromLocal8Bit(argument);
  if (list.isEmpty()) list << kProgramName;

  // Without an application object the parser cannot name the program.
  const QString program = list.front().section('/', -1);
  const std::string usage =
      parser.helpText().replace("<executable_name>", program).toStdString();
  if (!parser.parse(list)) {
    output = parser.errorText().toStdString() + "\n\n" + usage;
    return CommandLineAction::kUsageError;
  }
  if (!parser.positionalArguments().isEmpty()) {
    output = "Unexpected argument '" + parser.positionalArguments().front().toStdString() +
             "'.\n\n" + usage;
    return CommandLineAction::kUsageError;
  }
  if (parser.isSet(help)) {
    output = usage;
    return CommandLineAction::kShowHelp;
  }
  if (parser.isSet(version)) {
    output = std::string(kProgramName) + " " + ZARVEK_INSTALLER_VERSION + "\n";
    return CommandLineAction::kShowVersion;
  }
  if (parser.value(installDir).isEmpty()) {
    output = "The value of --install-dir must not be empty.\n\n" + usage;
    return CommandLineAction::kUsageError;
  }
  if (!AllValidUtf8(RawInstallDirValues(arguments))) {
    output = "The value of --install-dir is not valid UTF-8.\n\n" + usage;
    return CommandLineAction::kUsageError;
  }
  // Absolute from here on: the launched application and the tools start in
  // other folders, and a name starting with "-" is then never an option.
  options.installDirectory = AbsoluteFolder(parser.value(installDir).toStdString());
  options.caFile = parser.value(caFile).toStdString();
  options.noLaunch = parser.isSet(noLaunch);
  options.silent = parser.isSet(silent);
  options.json = parser.isSet(json);

  const auto usageError = [&output, &usage](const std::string& text) {
    output = text + "\n\n" + usage;
    return CommandLineAction::kUsageError;
  };
  if (!options.silent) {
    for (const QCommandLineOption* option : {&json, &ifInstalled, &ifRunning, &retries}) {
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
  if (!number || retryCount < 0) {
    return usageError("Invalid value '" + parser.value(retries).toStdString() +
                      "' of --retries: use a whole number from 0.");
  }
  options.policy.retries = retryCount;
  if (IsSomethingElseThanAFolder(options.installDirectory)) {
    return usageError("The install folder '" + options.installDirectory +
                      "' exists and is not a folder.");
  }
  return CommandLineAction::kRun;
}

}  // namespace zarvek::installer
