#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarvek::installer {

class InstallerWindowController;

// Which question an alert asks. Hosts that answer alerts without a person
// (the unattended mode, tests) choose their answer by it.
enum class AlertKind {
  kAlreadyInstalled,     // buttons: install again, open, cancel
  kTargetAppRunning,     // buttons: try again, ignore and continue, cancel installation
  kFailure,              // OK; after a failure another attempt may mend: install again, OK
  kNetworkFailure,       // buttons: retry, OK
  kCloseConfirmation,    // buttons: quit, stay
};

// A modal alert as the session composes it.
struct AlertRequest {
  AlertKind kind = AlertKind::kFailure;
  std::string messageText;
  std::string informativeText;
  // Button titles in the order they are offered; the first is the default
  // and the last is the one Escape chooses.
  std::vector<std::string> buttons;
  // Lay out the alert's content right to left.
  bool rightToLeft = false;
  // The failure came from the network (the download or a result without a
  // link): running the whole attempt again may succeed.
  bool networkFailure = false;
};

// What ended a session, as the session tells its window. A session may tell
// more than once (an installation first, then how its launch went; a failure,
// then a retry's outcome): the last one told is the ending.
struct SessionEnding {
  enum class Kind {
    kInstalled,  // this run installed the application
    kOpened,     // the existing installation was chosen instead
    kFailed,     // the session failed; errorText says why
    kCancelled,  // by the person, a signal or a policy
  };
  Kind kind = Kind::kCancelled;
  // Installed or opened: the application was started or brought forward.
  // False when no launch was asked for, or when it failed (launchError).
  bool launched = false;
  std::string launchError;
  std::string errorText;
};

// What the session asks of whoever shows it: the Qt window, the unattended
// console or a test's scripted window. Every call comes on the main thread.
class InstallerWindow {
 public:
  virtual ~InstallerWindow() = default;

  // Builds the views, shows the initial texts and starts the carousel, with
  // the controller's language and layout direction. Called once, while the
  // controller is constructed, after the version query and before the
  // session begins.
  virtual void setupViews(InstallerWindowController& controller) = 0;

  // Runs the alert modally and returns the index of the chosen button, or
  // nullopt when it ended without one. Blocks the caller; the host may run
  // a nested event loop meanwhile.
  virtual std::optional<int> runModalAlert(const AlertRequest& alert) = 0;

  // Progress bar value, 0 to 100 (already clamped), determinate.
  virtual void setProgressValue(double percent) = 0;
  virtual void setProgressTipText(const std::string& text) = 0;
  virtual void setProgressPercentText(const std::string& text) = 0;
  // During a download, just before the bar value they make: the package's
  // bytes received in this attempt and its announced size (0 when unknown).
  // A window that shows no byte counts may ignore it.
  virtual void setDownloadBytes(int64_t /*received*/, int64_t /*total*/) {}

  // Puts the window away without closing it.
  virtual void miniaturize() = 0;
  // Closes the window as if the person had done it, once the session allows.
  virtual void closeWindow() = 0;

  // The session tells what ended it (see SessionEnding), before it asks to
  // end the application. A window that shows nothing of it may ignore it.
  virtual void sessionEnded(const SessionEnding& /*ending*/) {}

  // The layout direction of the window's content.
  virtual bool contentIsRightToLeft() const = 0;
};

}  // namespace zarvek::installer
