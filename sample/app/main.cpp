// Zarvek: the sample application that the installer installs. Its window
// shows the version and the distribution channel from its own bundle's
// Info.plist; it stays open until closed and quits cleanly on SIGTERM or
// SIGINT (exit status 0).
//
//   Zarvek            opens the window
//   Zarvek --info     prints identifier=, version=, channel= and bundle=
//                     lines from its own bundle and exits (1 outside a bundle)
//
// Environment: ZARVEK_SAMPLE_SCREENSHOT=FILE saves a picture of the window
// (PNG or JPEG by the name) once it is shown.

#include <QApplication>
#include <QPixmap>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <string>

#include "bundle_facts.h"
#include "quit_on_signal.h"
#include "sample_window.h"

namespace {

using zarvek::sample::BundleFacts;

int PrintInfo() {
  BundleFacts facts;
  if (!zarvek::sample::ReadOwnBundleFacts(facts)) {
    std::fputs("Zarvek: not running from an application bundle\n", stderr);
    return 1;
  }
  std::printf("identifier=%s\nversion=%s\nchannel=%s\nbundle=%s\n", facts.identifier.c_str(),
              facts.version.c_str(), facts.channel.c_str(), facts.bundlePath.c_str());
  return 0;
}

void SaveScreenshotWhenShown(QWidget& window) {
  const QByteArray path = qgetenv("ZARVEK_SAMPLE_SCREENSHOT");
  if (path.isEmpty()) return;
  QTimer::singleShot(0, &window, [&window, path] {
    if (!window.grab().save(QString::fromLocal8Bit(path)))
      std::fprintf(stderr, "Zarvek: cannot save the screenshot to %s\n", path.constData());
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--info") == 0) return PrintInfo();

  QApplication app(argc, argv);
  zarvek::sample::QuitOnSignal quitOnSignal;
  std::string error;
  if (!quitOnSignal.Install(error)) {
    std::fprintf(stderr, "Zarvek: %s\n", error.c_str());
    return 1;
  }
  BundleFacts facts;
  const bool inBundle = zarvek::sample::ReadOwnBundleFacts(facts);
  zarvek::sample::SampleWindow window(facts, inBundle);
  window.show();
  SaveScreenshotWhenShown(window);
  return app.exec();
}
