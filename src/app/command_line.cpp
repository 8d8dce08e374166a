#include "app/command_line.h"

#include <QCommandLineParser>
#include <QStringList>

// The project's version, from the build.
#ifndef ZARVEK_INSTALLER_VERSION
#define ZARVEK_INSTALLER_VERSION "0.0.0"
#endif

namespace zarvek::installer {
namespace {

constexpr char kProgramName[] = "Zarvek Installer";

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
  parser.addOptions({help, version, installDir, caFile});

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
  options.installDirectory = parser.value(installDir).toStdString();
  options.caFile = parser.value(caFile).toStdString();
  return CommandLineAction::kRun;
}

}  // namespace zarvek::installer
