// Entry of the in-process window tests: one QApplication on the offscreen
// platform for the whole run.
#include <QApplication>

#include <gtest/gtest.h>

namespace {

QtMessageHandler g_defaultHandler = nullptr;

// The offscreen platform cannot pass a fixed size on to a window manager and
// says so for every window; the rest goes through.
void MessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message == "This plugin does not support propagateSizeHints()") return;
  g_defaultHandler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  g_defaultHandler = qInstallMessageHandler(MessageHandler);
  // The tests close windows themselves; the run must not end with one.
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
