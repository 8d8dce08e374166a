#include "app/unattended_run.h"

#include <QCoreApplication>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "app/startup_config.h"
#include "app/unattended_window.h"
#include "core/exit_code.h"
#include "session/application_instance_helper.h"
#include "session/installer_window_controller.h"
#include "session/signal_cancel.h"

namespace zarvek::installer {
namespace {

struct Outcome {
  InstallerExitCode code = InstallerExitCode::None;
  std::string installedPath;
  std::string version;
  std::string error;
  bool installed = false;
};

const char* OutcomeName(const Outcome& outcome) {
  switch (outcome.code) {
    case InstallerExitCode::None: return "none";
    case InstallerExitCode::UserCancelled: return "cancelled";
    case InstallerExitCode::AlreadyRunning: return "already-running";
    case InstallerExitCode::Completed: return outcome.installed ? "installed" : "opened";
    case InstallerExitCode::Failed: return "failed";
  }
  return "none";
}

void PrintOutcome(const Outcome& outcome, bool json) {
  const int code = static_cast<int>(outcome.code);
  if (json) {
    const nlohmann::json object = {{"exitCode", code},
                                   {"outcome", OutcomeName(outcome)},
                                   {"installedPath", outcome.installedPath},
                                   {"version", outcome.version},
                                   {"error", outcome.error}};
    std::printf("%s\n", object.dump().c_str());
    return;
  }
  std::string line = std::string(OutcomeName(outcome)) + " (exit " + std::to_string(code) + ")";
  if (!outcome.installedPath.empty()) line += ": " + outcome.installedPath;
  if (!outcome.version.empty() && outcome.installed) line += " version " + outcome.version;
  if (!outcome.error.empty()) line += ": " + outcome.error;
  std::printf("%s\n", line.c_str());
}

// Ends before the session: another installer, or no usable configuration.
int EndEarly(InstallerExitCode code, const std::string& error, bool json) {
  SetInstallerExitCode(code);
  if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
  Outcome outcome;
  outcome.code = code;
  outcome.error = error;
  PrintOutcome(outcome, json);
  return static_cast<int>(code);
}

}  // namespace

int RunUnattended(int& argc, char** argv, const CommandLineOptions& options) {
  QCoreApplication application(argc, argv);
  if (ApplicationInstanceHelper::activateExistingInstallerIfNeeded()) {
    return EndEarly(InstallerExitCode::AlreadyRunning, "", options.json);
  }
  InstallerConfig config;
  std::string message;
  std::string informative;
  if (!LoadBundleConfig(platform::Bundle::mainBundle(), config, message, informative)) {
    return EndEarly(InstallerExitCode::Failed,
                    informative.empty() ? message : message + ": " + informative, options.json);
  }

  Outcome outcome;
  {
    UnattendedWindow window(options.policy);
    SessionOptions session;
    session.installDirectory = options.installDirectory;
    session.launchApplication = !options.noLaunch;
    auto controller = InstallerWindowController::initWithConfig(config, window, session);
    const SignalCancelWatch signalWatch([&controller] { controller->cancelForSignal(); });
    QCoreApplication::exec();
    outcome.installedPath = controller->installedAppPath();
    outcome.version = controller->config().installVersion;
    outcome.error = window.errorText();
    outcome.installed = window.installed();
  }
  outcome.code = GetInstallerExitCode();
  PrintOutcome(outcome, options.json);
  return static_cast<int>(outcome.code);
}

}  // namespace zarvek::installer
