// Which identifier the session takes for the installed application, whose
// running copies it counts and may end: only an installation that is a
// real bundle inside the install folder is trusted to name it.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/exit_code.h"
#include "platform/runtime_settings.h"
#include "session/application_instance_helper.h"
#include "session_harness.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;
using installer::AlertKind;
using installer::GetInstallerExitCode;
using installer::InstallerExitCode;

// The product's identifier for the target when no installation names one.
constexpr char kProductDefaultIdentifier[] = "com.jmq.qtzarvek";

class InstalledAppTest : public SessionTest {
 protected:
  // A bundle of the sample application with this identifier at path.
  void MakeApp(const std::string& path, const std::string& identifier) {
    sampleIdentifier_ = identifier;
    MakeSampleApp(path);
  }
};

TEST_F(InstalledAppTest, OnlyARealBundleInsideTheInstallFolderNamesTheIdentifier) {
  const std::string base = "com.example.installed-" + std::to_string(::getpid());
  enum class Layout {
    kRealBundle,          // Zarvek.app is a bundle folder
    kLinkElsewhere,       // Zarvek.app links to a bundle outside the install folder
    kLinkInside,          // Zarvek.app links to another bundle in the install folder
    kLinkedInstallFolder  // the install folder is a link; Zarvek.app in it is real
  };
  struct Row {
    const char* name;
    Layout layout;
    bool trusted;  // the bundle's identifier is used, else the default one
    bool productDefault = false;  // the runtime settings name no default
  };
  const Row rows[] = {
      {"a real bundle", Layout::kRealBundle, true},
      {"a link to a bundle elsewhere", Layout::kLinkElsewhere, false},
      {"a link to a bundle in the install folder", Layout::kLinkInside, false},
      {"a real bundle in a linked install folder", Layout::kLinkedInstallFolder, true},
      // The product's own default, when the settings name none; only read
      // here, never looked for (the session ends at the first question).
      {"a link elsewhere, the product's default", Layout::kLinkElsewhere, false, true},
  };
  StartService("Zarvek.zip");
  AddZip();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NextRow();
    fs::remove_all(dir_ / "Elsewhere");
    fs::remove_all(dir_ / "RealApplications");
    fs::remove(installDir());
    const std::string identifier = base + "." + std::to_string(static_cast<int>(row.layout));
    installer::platform::RuntimeSettings settings = installer::platform::GetRuntimeSettings();
    const std::string testDefault = settings.defaultTargetIdentifier;
    ASSERT_EQ(testDefault, targetIdentifier());
    if (row.productDefault) settings.defaultTargetIdentifier.clear();
    installer::platform::SetRuntimeSettings(settings);
    switch (row.layout) {
      case Layout::kRealBundle:
        MakeApp(installedApp(), identifier);
        break;
      case Layout::kLinkElsewhere:
        MakeApp(dir_ / "Elsewhere/Other.app", identifier);
        fs::create_directories(installDir());
        fs::create_symlink(dir_ / "Elsewhere/Other.app", installedApp());
        break;
      case Layout::kLinkInside:
        MakeApp(installDir() + "/Other.app", identifier);
        fs::create_symlink("Other.app", installedApp());
        break;
      case Layout::kLinkedInstallFolder:
        MakeApp(dir_ / "RealApplications/Zarvek.app", identifier);
        fs::create_symlink(dir_ / "RealApplications", installDir());
        break;
    }
    // Leave at the installed-copy question: nothing runs, nothing is ended.
    window_.Answer(AlertKind::kAlreadyInstalled, 2);
    Start();
    ASSERT_TRUE(RunUntilTerminated());
    EXPECT_EQ(GetInstallerExitCode(), InstallerExitCode::UserCancelled);
    const std::string expectedDefault = row.productDefault ? kProductDefaultIdentifier : testDefault;
    EXPECT_EQ(controller_->targetAppBundleIdentifier(), row.trusted ? identifier : expectedDefault);
    controller_.reset();
    settings.defaultTargetIdentifier = testDefault;
    installer::platform::SetRuntimeSettings(settings);
  }
}

// Without a window nobody can answer the running-application question: the
// answer is to cancel, never "try again", which would be asked for ever.
TEST(RunningApplicationQuestion, WithoutAWindowTheAnswerIsCancel) {
  EXPECT_EQ(installer::ApplicationInstanceHelper::runSelectActionSheetForWindow(
                nullptr, "Zarvek is running", "Quit it", "Try Again", "Quit and continue", "Cancel"),
            2);
}

}  // namespace
}  // namespace zarvek::testing
