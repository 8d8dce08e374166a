// The installer's process entry: the command line, the application object,
// the delegate, the event loop, and the stored exit code as the exit status.
#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "app/command_line.h"
#include "app/display_check.h"
#include "app/process_exit.h"
#include "app/unattended_run.h"
#include "core/exit_code.h"
#include "core/step_log.h"
#include "platform/runtime_settings.h"
#include "session/signal_cancel.h"

namespace {

using zarvek::installer::CommandLineAction;

// Exit status of a usage error: the failure code of the exit-code table.
constexpr int kUsageErrorStatus = static_cast<int>(zarvek::installer::InstallerExitCode::Failed);

}  // namespace

int main(int argc, char* argv[]) {
  // Before any thread exists, so that every thread inherits the handlers.
  zarvek::installer::InstallCancelSignalHandlers();
  // Before the application object, which needs a display.
  std::vector<std::string> arguments(argv, argv + argc);
  zarvek::installer::CommandLineOptions options;
  std::string output;
  switch (zarvek::installer::ParseCommandLine(arguments, options, output)) {
    case CommandLineAction::kShowHelp:
    case CommandLineAction::kShowVersion:
      std::fputs(output.c_str(), stdout);
      return 0;
    case CommandLineAction::kUsageError:
      return zarvek::installer::ReportUsageError(output,
                                                 zarvek::installer::AsksForJson(arguments));
    case CommandLineAction::kRun:
      break;
  }
  if (!options.logFile.empty()) {
    std::string logError;
    if (!zarvek::installer::OpenStepLog(options.logFile, logError)) {
      return zarvek::installer::ReportUsageError(logError, options.json);
    }
    zarvek::installer::LogStep(std::string("started") +
                               (options.silent ? " without a window" : " with a window") +
                               "; install folder " + options.installDirectory);
  }
  if (!options.caFile.empty()) {
    zarvek::installer::platform::RuntimeSettings settings =
        zarvek::installer::platform::GetRuntimeSettings();
    settings.caFile = options.caFile;
    zarvek::installer::platform::SetRuntimeSettings(settings);
  }

  if (options.silent) {
    return zarvek::installer::FinishProcess(zarvek::installer::RunUnattended(argc, argv, options));
  }

  // Qt ends the process with a fatal error when it finds no display.
  if (!zarvek::installer::DisplayProblem().empty()) {
    std::fprintf(stderr, "%s\n", zarvek::installer::kNoDisplayMessage);
    zarvek::installer::SetInstallerExitCode(zarvek::installer::InstallerExitCode::Failed);
    return kUsageErrorStatus;
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName("Zarvek Installer");
  QApplication::setQuitOnLastWindowClosed(true);
  {
    zarvek::installer::AppDelegate delegate(options);
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    QApplication::exec();
  }
  return zarvek::installer::FinishProcess(
      static_cast<int>(zarvek::installer::GetInstallerExitCode()));
}
