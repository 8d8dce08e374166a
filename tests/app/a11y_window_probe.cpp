// a11y_window_probe LANGUAGE [SKIN_FOLDER]
//
// Shows the installer window of the AT-SPI test on $DISPLAY: the window of
// LanguageWindow in LANGUAGE, mid-download at 45 %, shown and activated as
// the application delegate does. Runs until the session asks to end (Ctrl+Q
// answered "stop") and exits with the installer's exit code then, or until
// it is killed.
#include <QApplication>
#include <QTimer>

#include <cstdio>

#include "a11y_window_fixture.h"
#include "core/exit_code.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: a11y_window_probe LANGUAGE [SKIN_FOLDER]\n", stderr);
    return 2;
  }
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  const std::string language = argv[1];
  const std::string skins = argc > 2 ? argv[2] : "";
  zarvek::testing::LanguageWindow fixture(language, skins, [] {
    QTimer::singleShot(0, [] {
      QApplication::exit(static_cast<int>(zarvek::installer::GetInstallerExitCode()));
    });
  });
  fixture.controller().updateProgressPercent(45);
  fixture.window().show();
  fixture.window().raise();
  fixture.window().activateWindow();
  return application.exec();
}
