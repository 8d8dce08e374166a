/*
 * Carries one installation from start to exit status without a window, and turns its end into an
 * Outcome that is printed and logged. RunUnattended turns the display off, makes the Qt
 * application, checks for another installer and loads the configuration; a stop at either check
 * leaves through EndEarly. Otherwise the session runs on the event loop, and ReadEnding then
 * refines the stored exit code with the window's SessionEnding, because installing and opening an
 * existing copy both end as Completed.
 */
#include "app/unattended_run.h"

#include <QCoreApplication>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "app/startup_config.h"
#include "app/unattended_window.h"
#include "core/exit_code.h"
#include "core/step_log.h"
#include "core/utf8_text.h"
#include "platform/runtime_settings.h"
#include "session/application_instance_helper.h"
#include "session/installer_window_controller.h"

namespace zarvek::installer {
namespace {

// Holds copies, because it is printed after the session's window and controller are gone.
struct Outcome {
  InstallerExitCode code = InstallerExitCode::None;
  std::string name = "none";
  std::string installedPath;
  std::string version;
  std::string error;
  // Installed or opened: whether the application was started or brought
  // forward, and why a launch that was tried failed.
  bool launched = false;
  std::string launchError;
};

// PrintOutcome compares the name with "installed", so that spelling must change in both places.
const char* NameOfCode(InstallerExitCode code) {
  switch (code) {
    case InstallerExitCode::None: return "none";
    case InstallerExitCode::UserCancelled: return "cancelled";
    case InstallerExitCode::AlreadyRunning: return "already-running";
    case InstallerExitCode::Completed: return "installed";
    case InstallerExitCode::Failed: return "failed";
  }
  return "none";
}

// An existing installation that was chosen but not opened fails the
// unattended run: nothing of what was asked happened.
void FailUnopened(Outcome& outcome, const SessionEnding& ending) {
  outcome.code = InstallerExitCode::Failed;
  outcome.name = "failed";
  // An empty launchError is read as a launch that was never tried, hence the mention of the
  // option.
  outcome.error = ending.launchError.empty()
                      ? "The installed application was not opened (--no-launch)."
                      : "The installed application could not be opened: " + ending.launchError;
  // The stored code was Completed until here; it changes together with the outcome's so that both
  // agree.
  SetInstallerExitCode(InstallerExitCode::Failed);
}

// The outcome from what the session told its window, not from the bar.
void ReadEnding(Outcome& outcome, const UnattendedWindow& window) {
  outcome.name = NameOfCode(outcome.code);
  const std::optional<SessionEnding>& ending = window.ending();
  // The session's error text replaces the window's, which the caller stored first. Without a
  // kFailed ending the window's text stays, such as the one it sets on declining because the
  // application is running.
  if (outcome.code == InstallerExitCode::Failed && ending &&
      ending->kind == SessionEnding::Kind::kFailed) {
    outcome.error = ending->errorText;
  }
  if (outcome.code != InstallerExitCode::Completed || !ending) return;
  if (ending->kind == SessionEnding::Kind::kOpened && !ending->launched) {
    FailUnopened(outcome, *ending);
    return;
  }
  if (ending->kind == SessionEnding::Kind::kOpened) outcome.name = "opened";
  // A new installation whose launch failed still counts as completed: the exit code stays and
  // launchError is reported beside it.
  outcome.launched = ending->launched;
  outcome.launchError = ending->launchError;
}

void PrintJson(const Outcome& outcome) {
  // dump() throws on a string that is not valid UTF-8, and a path may hold arbitrary bytes, so the
  // variable texts pass through ValidUtf8. The name needs no such step, being one of this file's
  // literals.
  const nlohmann::json object = {{"exitCode", static_cast<int>(outcome.code)},
                                 {"outcome", outcome.name},
                                 {"installedPath", ValidUtf8(outcome.installedPath)},
                                 {"version", ValidUtf8(outcome.version)},
                                 {"error", ValidUtf8(outcome.error)},
                                 {"launched", outcome.launched},
                                 {"launchError", ValidUtf8(outcome.launchError)}};
  std::printf("%s\n", object.dump().c_str());
  LogStep("outcome: " + object.dump());
}

// Empty parts are left out: a failure with no path reads "failed (exit 4): " and the error text.
void PrintOutcome(const Outcome& outcome, bool json) {
  if (json) {
    PrintJson(outcome);
    return;
  }
  std::string line =
      outcome.name + " (exit " + std::to_string(static_cast<int>(outcome.code)) + ")";
  if (!outcome.installedPath.empty()) line += ": " + outcome.installedPath;
  // The version comes from the configuration, so the line gives it only for a new installation;
  // the JSON object has the field for every outcome.
  if (!outcome.version.empty() && outcome.name == "installed") {
    line += " version " + outcome.version;
  }
  if (!outcome.launchError.empty()) line += "; not launched: " + outcome.launchError;
  if (!outcome.error.empty()) line += ": " + outcome.error;
  std::printf("%s\n", PrintableLine(line).c_str());
  LogStep("outcome: " + line);
}

// Ends before the session: another installer, or no usable configuration.
int EndEarly(InstallerExitCode code, const std::string& error, bool json) {
  SetInstallerExitCode(code);
  if (!error.empty()) std::fprintf(stderr, "%s\n", PrintableLine(error).c_str());
  Outcome outcome;
  outcome.code = code;
  outcome.name = NameOfCode(code);
  outcome.error = error;
  PrintOutcome(outcome, json);
  return static_cast<int>(code);
}

}  // namespace

int ReportUsageError(const std::string& problem, bool json) {
  std::fprintf(stderr, "%s Try --help.\n", PrintableLine(problem).c_str());
  SetInstallerExitCode(InstallerExitCode::Failed);
  if (json) {
    Outcome outcome;
    outcome.code = InstallerExitCode::Failed;
    outcome.name = NameOfCode(outcome.code);
    outcome.error = problem;
    PrintJson(outcome);
  }
  return static_cast<int>(InstallerExitCode::Failed);
}

int RunUnattended(int& argc, char** argv, const CommandLineOptions& options) {
  // Nobody looks at a screen: a display that hangs must not hold the run.
  platform::RuntimeSettings settings = platform::GetRuntimeSettings();
  // One field of a copy is changed and the whole set back, which keeps the other settings, such as
  // a target identifier applied before main.
  settings.connectToDisplay = false;
  platform::SetRuntimeSettings(settings);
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
    UnattendedWindow window(options.policy, !options.quiet);
    SessionOptions session;
    session.installDirectory = options.installDirectory;
    session.launchApplication = !options.noLaunch;
    // A session may end while it is still being made (a signal during a
    // wait whose nested event loop already ran the queued exit): then the
    // event loop must not start again.
    bool terminationRequested = false;
    // QCoreApplication::exit does nothing while no event loop runs, so the exit is queued for the
    // loop to pick up, and the flag records the request at once.
    session.requestTermination = [&terminationRequested] {
      terminationRequested = true;
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    };
    auto controller = InstallerWindowController::initWithConfig(config, window, session);
    // The loop's own result is ignored, since it is 0 however the session ended; the status comes
    // from the stored exit code.
    if (!terminationRequested) QCoreApplication::exec();
    outcome.installedPath = controller->installedAppPath();
    outcome.version = controller->config().installVersion;
    outcome.error = window.errorText();
    // Read before ReadEnding, which branches on this code and may turn Completed into Failed.
    outcome.code = GetInstallerExitCode();
    ReadEnding(outcome, window);
  }
  PrintOutcome(outcome, options.json);
  return static_cast<int>(outcome.code);
}

}  // namespace zarvek::installer
