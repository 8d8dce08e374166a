// Entry of the in-process tests on a virtual display: when the tests run
// (not when they are only listed) Xvfb is started and one QApplication on the
// xcb platform is connected to it for the whole run.
#include "display_test_main.h"

#include <QApplication>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "virtual_display.h"

namespace zarvek::testing {
namespace {

std::string g_displayName;

class DisplayEnvironment : public ::testing::Environment {
 public:
  DisplayEnvironment(int& argc, char** argv) : argc_(argc), argv_(argv) {}

  void SetUp() override {
    if (!VirtualDisplay::Available()) return;
    std::string error;
    display_ = VirtualDisplay::Start(error, "1280x800x24");
    if (!display_) {
      ADD_FAILURE() << error;
      return;
    }
    // Qt's runtime folder is this run's own, not one shared under /tmp.
    runtime_ = std::make_unique<TempDir>();
    std::filesystem::permissions(runtime_->path(), std::filesystem::perms::owner_all);
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime_->path()));
    qputenv("DISPLAY", QByteArray::fromStdString(display_->name()));
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("WAYLAND_DISPLAY");
    application_ = std::make_unique<QApplication>(argc_, argv_);
    // The tests close windows themselves; the run must not end with one.
    QApplication::setQuitOnLastWindowClosed(false);
    g_displayName = display_->name();
  }

  void TearDown() override {
    g_displayName.clear();
    application_.reset();
    display_.reset();
    runtime_.reset();
  }

 private:
  int& argc_;
  char** argv_;
  std::unique_ptr<TempDir> runtime_;
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<QApplication> application_;
};

}  // namespace

const std::string& TestDisplayName() { return g_displayName; }

}  // namespace zarvek::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  static int applicationArgc = argc;
  ::testing::AddGlobalTestEnvironment(
      new zarvek::testing::DisplayEnvironment(applicationArgc, argv));
  return RUN_ALL_TESTS();
}
