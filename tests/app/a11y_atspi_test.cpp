// The installer window as a screen reader finds it: the real window on a
// virtual display (Xvfb) in a process of its own, read through AT-SPI on a
// private D-Bus session, and typed into through XTEST (xdotool). Each
// language's window is also saved as a screenshot (test-artifacts/app).
#include <QImage>
#include <QString>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "a11y_atspi_tree.h"
#include "child_process.h"
#include "platform/strings_table.h"
#include "virtual_display.h"
#include "x_windows.h"

// With LeakSanitizer: libatspi, GLib and GObject keep their connection,
// type system and caches until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libatspi.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n";
}

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kResources = fs::path(ZARVEK_SOURCE_DIR) / "resources";
const fs::path kArtifacts = fs::path(ZARVEK_BINARY_DIR) / "test-artifacts" / "app";

std::string TableText(const std::string& language, const std::string& table,
                      const std::string& key) {
  installer::platform::StringsTable entries;
  std::string error;
  installer::platform::ReadStringsTableFile(
      (kResources / (language + ".lproj") / (table + ".strings")).string(), entries, error);
  return entries[key];
}

// Polls every 50 ms until `done`, for at most 30 s: the bound only ends a
// wait for something that never comes.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

const AccessibleNode* Find(const std::vector<AccessibleNode>& nodes,
                           const std::function<bool(const AccessibleNode&)>& match) {
  const auto found = std::find_if(nodes.begin(), nodes.end(), match);
  return found == nodes.end() ? nullptr : &*found;
}

const AccessibleNode* WithRoleAndName(const std::vector<AccessibleNode>& nodes,
                                      const std::string& role, const std::string& name) {
  return Find(nodes, [&](const AccessibleNode& n) { return n.role == role && n.name == name; });
}

class A11yAtspiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!VirtualDisplay::Available()) return;
    display_ = VirtualDisplay::Start(setupError_).release();
    if (display_ == nullptr) return;
    bus_ = PrivateAccessibilityBus::Start(display_->name(), setupError_).release();
    if (bus_ != nullptr && !ConnectToAccessibilityBus(*bus_)) setupError_ = "atspi_init failed";
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    if (!VirtualDisplay::Available()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup)";
    ASSERT_TRUE(display_ != nullptr && bus_ != nullptr && setupError_.empty()) << setupError_;
    fs::create_directories(kArtifacts);
  }

  // The probe's window in `language`, with the built skins and icon, on the
  // test's display; the accessibility bridge on as a screen reader turns it on.
  std::unique_ptr<ChildProcess> StartWindow(const std::string& language) {
    std::vector<std::string> env = bus_->Environment();
    env.push_back("QT_QPA_PLATFORM=xcb");
    env.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
    std::string error;
    auto probe = ChildProcess::Start({A11Y_WINDOW_PROBE, language, ZARVEK_SKIN_FOLDER}, env,
                                     logs_ / ("probe-" + language + ".log"), error);
    EXPECT_NE(probe, nullptr) << error;
    return probe;
  }

  // The probe's tree once its window's bar reports 45.
  std::vector<AccessibleNode> TreeOf(ChildProcess& probe) {
    std::vector<AccessibleNode> nodes;
    Eventually([&] {
      nodes = ReadApplicationTree(probe.pid());
      return Find(nodes, [](const AccessibleNode& n) {
               return n.role == "progress bar" && n.value == 45.0;
             }) != nullptr;
    });
    return nodes;
  }

  // Types keys into the display as a keyboard does (XTEST).
  void Type(const std::string& keys) {
    std::string error;
    auto xdotool = ChildProcess::Start({XDOTOOL_PROGRAM, "key", "--delay", "50", keys},
                                       EnvironmentWith({"DISPLAY=" + display_->name()}),
                                       logs_ / "xdotool.log", error);
    ASSERT_NE(xdotool, nullptr) << error;
    ASSERT_EQ(xdotool->Wait(30000), 0) << keys;
  }

  void SaveScreenshot(pid_t pid, const std::string& name, bool withDialogs = false) {
    std::string error;
    auto windows = XWindows::Open(display_->name(), error);
    ASSERT_NE(windows, nullptr) << error;
    auto main = windows->WaitForPainted([&] { return windows->MainWindow(pid); }, 30000);
    ASSERT_TRUE(main.has_value());
    QRect area = main->geometry;
    if (withDialogs) {
      for (const TopLevelWindow& dialog : windows->Dialogs(pid)) area |= dialog.geometry;
    }
    QImage image;
    ASSERT_TRUE(windows->Capture(area, image, error)) << error;
    const std::string path = (kArtifacts / (name + ".png")).string();
    EXPECT_TRUE(image.save(QString::fromStdString(path))) << path;
    std::cout << "screenshot: " << path << "\n";
  }

  TempDir logs_;
  static inline VirtualDisplay* display_ = nullptr;
  static inline PrivateAccessibilityBus* bus_ = nullptr;
  static inline std::string setupError_;
};

const char* const kLanguages[] = {"en", "ar", "he", "zh-Hans", "zh-Hant", "ja",
                                  "ko", "de", "fr", "es",      "pt-BR",   "ru"};

// Every control carries a name in the window's language; the bar's value
// and the tip can be read; the window's name is its title.
TEST_F(A11yAtspiTest, ScreenReaderFindsEveryControlNamedInTheWindowsLanguage) {
  for (const char* language : kLanguages) {
    SCOPED_TRACE(language);
    auto probe = StartWindow(language);
    ASSERT_NE(probe, nullptr);
    const std::vector<AccessibleNode> nodes = TreeOf(*probe);
    ASSERT_FALSE(nodes.empty()) << "the window never reached the accessibility bus";

    const std::string tip = TableText(language, "Localizable", "T1006");
    const std::string title = "45% \u2014 " + TableText(language, "InfoPlist", "CFBundleDisplayName");
    EXPECT_NE(WithRoleAndName(nodes, "frame", title), nullptr) << title;
    // What a task bar shows: the X window's _NET_WM_NAME.
    std::string error;
    auto windows = XWindows::Open(display_->name(), error);
    ASSERT_NE(windows, nullptr) << error;
    const std::optional<TopLevelWindow> main = windows->MainWindow(probe->pid());
    ASSERT_TRUE(main.has_value());
    EXPECT_EQ(main->title, title);

    for (const char* key : {"close_button", "minimize_button"}) {
      const AccessibleNode* button =
          WithRoleAndName(nodes, "push button", TableText(language, "Localizable", key));
      ASSERT_NE(button, nullptr) << key;
      EXPECT_TRUE(button->focusable) << key;
    }
    const AccessibleNode* bar =
        WithRoleAndName(nodes, "progress bar", TableText(language, "Localizable", "progress_bar"));
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->value, 45.0);
    EXPECT_EQ(bar->minimum, 0.0);
    EXPECT_EQ(bar->maximum, 100.0);
    EXPECT_EQ(bar->description, tip);

    // The tip and the percentage are read out as the labels' names.
    EXPECT_NE(WithRoleAndName(nodes, "label", tip), nullptr) << tip;
    EXPECT_NE(WithRoleAndName(nodes, "label", "45%"), nullptr);
    // No control without a name.
    for (const AccessibleNode& node : nodes) {
      if (node.role == "push button" || node.role == "progress bar") {
        EXPECT_FALSE(node.name.empty()) << node.role;
      }
    }
    if (std::string(language) == "en" || std::string(language) == "ar" ||
        std::string(language) == "he") {
      SaveScreenshot(probe->pid(), std::string("a11y-window-") + language);
    }
  }
}

// On a real display: Tab puts the focus (and its ring) on the close button,
// Ctrl+Q asks in the window's language, and Return on its default answer
// stops the installation: the process ends with 1.
TEST_F(A11yAtspiTest, KeyboardAloneStopsTheInstallation) {
  for (const char* language : {"en", "ar", "he"}) {
    SCOPED_TRACE(language);
    auto probe = StartWindow(language);
    ASSERT_NE(probe, nullptr);
    ASSERT_FALSE(TreeOf(*probe).empty());
    const std::string closeName = TableText(language, "Localizable", "close_button");

    Type("Tab");
    std::vector<AccessibleNode> nodes;
    ASSERT_TRUE(Eventually([&] {
      nodes = ReadApplicationTree(probe->pid());
      const AccessibleNode* close = WithRoleAndName(nodes, "push button", closeName);
      return close != nullptr && close->focused;
    })) << "Tab did not reach the close button";
    SaveScreenshot(probe->pid(), std::string("keyboard-focus-") + language);

    Type("ctrl+q");
    const std::string question = TableText(language, "Localizable", "stop_install_message");
    ASSERT_TRUE(Eventually([&] {
      nodes = ReadApplicationTree(probe->pid());
      return Find(nodes, [&](const AccessibleNode& n) {
               return n.text == question || n.name == question;
             }) != nullptr;
    })) << "no question: " << question;
    EXPECT_NE(WithRoleAndName(nodes, "push button",
                              TableText(language, "Localizable", "stop_install_confirm")),
              nullptr);
    SaveScreenshot(probe->pid(), std::string("keyboard-stop-question-") + language, true);

    Type("Return");
    EXPECT_EQ(probe->Wait(30000), 1);
  }
}

}  // namespace
}  // namespace zarvek::testing
