/*
 * Runs FinalizeInstalledApp on bundles built in temporary folders and checks its stages in order:
 * the channel is stamped into Info.plist, extended attributes are cleared, and the bundle is
 * signed. Some tests let the usual tools work and then verify the seal; others put scripts in
 * their place through ToolFolder and read the logs these leave. The signing identity can come from
 * the configuration or from CODESIGN_IDENTITY, so every test fixes that variable first to be
 * independent of the machine it runs on.
 */
#include "install/finalize.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "install/install_messages.h"
#include "install_test_support.h"
#include "platform/plist_file.h"
#include "scoped_environment.h"

namespace zarvek::installer {
namespace {

namespace fs = std::filesystem;
using platform::PlistFormat;
using testing::BundleLayout;
using testing::MakeBundle;
using testing::TempDir;
using testing::ToolFolder;

// Sets or clears CODESIGN_IDENTITY for one scope.
class IdentityEnvironment : public testing::ScopedEnvironment {
 public:
  // std::nullopt leaves the variable unset, while an empty string sets it to nothing; the signing
  // table tests both.
  explicit IdentityEnvironment(const std::optional<std::string>& value)
      : ScopedEnvironment("CODESIGN_IDENTITY", value) {}
};

// The defaults are what a test sees when the file can't be read. They include kXml, so a check of
// the format means something only beside a check of channel or identifier.
struct InfoPlistState {
  PlistFormat format = PlistFormat::kXml;
  std::optional<std::string> channel;  // the string value, if a string
  plist_type channelType = PLIST_NONE;
  std::optional<std::string> identifier;
};

InfoPlistState ReadInfo(const std::string& bundle) {
  InfoPlistState state;
  auto read = platform::ReadPlistFile(bundle + "/Contents/Info.plist");
  if (!read.root) return state;
  state.format = read.format;
  state.channel = platform::DictString(read.root.get(), "ZarvekChannel");
  // The item belongs to the tree that read.root owns, so it isn't freed here and must not be used
  // after read is gone.
  plist_t item = plist_dict_get_item(read.root.get(), "ZarvekChannel");
  state.channelType = item ? plist_get_node_type(item) : PLIST_NONE;
  state.identifier = platform::DictString(read.root.get(), "CFBundleIdentifier");
  return state;
}

// An empty channel means no stamp. An empty identity leaves the choice to CODESIGN_IDENTITY and,
// without that, to ad hoc signing.
InstallerConfig ConfigWith(const std::string& channel, const std::string& identity = "") {
  InstallerConfig config;
  config.appName = "Zarvek.app";
  config.channel = channel;
  config.codesignIdentity = identity;
  return config;
}

TEST(FinalizeInstalledApp, StampsOverAnyExistingEntryAndKeepsTheForm) {
  struct Row {
    const char* name;
    std::optional<testing::PlistValue> existing;
  };
  // The stamp deletes the old entry before it adds a string, so the old type must not matter: the
  // integer 7 ends as the string "official", just as a missing entry does. Each row runs in both
  // file forms, ten bundles in all.
  const Row rows[] = {
      {"absent", std::nullopt},
      {"string", testing::PlistValue(std::string("beta"))},
      {"integer", testing::PlistValue(int64_t{7})},
      {"bool", testing::PlistValue(true)},
      {"array", testing::PlistValue(testing::PlistArray{})},
  };
  IdentityEnvironment noIdentity(std::nullopt);
  for (PlistFormat format : {PlistFormat::kXml, PlistFormat::kBinary}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (format == PlistFormat::kXml ? " xml" : " binary"));
      TempDir dir;
      BundleLayout layout;
      layout.plistFormat = format;
      if (row.existing) layout.extraInfo.push_back({"ZarvekChannel", *row.existing});
      std::string bundle = dir / "Zarvek.app";
      MakeBundle(bundle, layout);
      std::string error;
      ASSERT_TRUE(FinalizeInstalledApp(bundle, ConfigWith("official"), error)) << error;
      InfoPlistState info = ReadInfo(bundle);
      EXPECT_EQ(info.channel, "official");
      EXPECT_EQ(info.format, format);
      EXPECT_EQ(info.identifier, "com.example.zarvek");
      std::string output;
      // The seal covers Info.plist, so this also shows that the stamp came before the signing; an
      // edit afterwards would break it.
      EXPECT_TRUE(testing::CodesignVerifies(bundle, output)) << output;
    }
  }
}

// Neither the channel nor the bundle path passes through a shell.
TEST(FinalizeInstalledApp, ChannelAndPathArriveVerbatim) {
  IdentityEnvironment noIdentity(std::nullopt);
  TempDir dir;
  const std::string marker = dir / "pwned";
  const std::string channels[] = {
      "it's",
      "two words",
      "$(touch " + marker + ")",
      "`touch " + marker + "`",
      "x'; touch " + marker + "; echo '",
      "\"quoted\" back\\slash",
      "  padded  ",
      "caf\xc3\xa9",
  };
  for (const std::string& channel : channels) {
    SCOPED_TRACE(channel);
    // The path needs quoting as much as the channel does: it holds a quote, a command substitution
    // and backquotes.
    std::string folder = dir / "it's $(here) `x`";
    std::string bundle = folder + "/Zarvek.app";
    // The folder name is the same in each round, so the bundle stamped by the round before has to
    // go.
    fs::remove_all(folder);
    MakeBundle(bundle, BundleLayout{});
    std::string error;
    ASSERT_TRUE(FinalizeInstalledApp(bundle, ConfigWith(channel), error)) << error;
    // Spaces count too: "  padded  " must come back with both ends intact, although the channel
    // travels inside a longer editing command.
    EXPECT_EQ(ReadInfo(bundle).channel, channel);
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST(FinalizeInstalledApp, EmptyChannelLeavesInfoPlistAlone) {
  IdentityEnvironment noIdentity(std::nullopt);
  TempDir dir;
  std::string bundle = dir / "Zarvek.app";
  MakeBundle(bundle, BundleLayout{});
  std::string before = testing::ReadFile(bundle + "/Contents/Info.plist");
  std::string error = "untouched";
  ASSERT_TRUE(FinalizeInstalledApp(bundle, ConfigWith(""), error));
  EXPECT_EQ(error, "untouched");
  // Comparing bytes rather than values also catches a file that was rewritten with the same
  // content in another form.
  EXPECT_EQ(testing::ReadFile(bundle + "/Contents/Info.plist"), before);
  std::string output;
  EXPECT_TRUE(testing::CodesignVerifies(bundle, output)) << output;
}

// An Info.plist that does not exist, also as a link that leads nowhere, is
// skipped without a message and the bundle is still signed.
TEST(FinalizeInstalledApp, MissingInfoPlistIsSkippedAndTheBundleSigned) {
  IdentityEnvironment noIdentity(std::nullopt);
  struct Row {
    const char* name;
    const char* danglingTarget;  // Info.plist is a link to this; null: no entry at all
  };
  for (const Row& row : {Row{"no file", nullptr}, Row{"dangling link", "../Nowhere.plist"}}) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::string bundle = dir / "Zarvek.app";
    BundleLayout layout;
    layout.infoPlist = false;
    MakeBundle(bundle, layout);
    // The target is relative to Contents, so it names Nowhere.plist in the bundle's top folder. A
    // stamp written through the link would create that file, which is checked for below.
    if (row.danglingTarget) fs::create_symlink(row.danglingTarget, bundle + "/Contents/Info.plist");
    std::string error = "untouched";
    ASSERT_TRUE(FinalizeInstalledApp(bundle, ConfigWith("official"), error)) << error;
    EXPECT_EQ(error, "untouched");
    // fs::exists follows links, so it is false for the dangling link as well as for no entry at
    // all.
    EXPECT_FALSE(fs::exists(bundle + "/Contents/Info.plist"));
    EXPECT_FALSE(fs::exists(bundle + "/Nowhere.plist"));
    std::string output;
    EXPECT_TRUE(testing::CodesignVerifies(bundle, output)) << output;
  }
}

// Editing through a link would write outside the bundle.
TEST(FinalizeInstalledApp, RefusesAnInfoPlistReachedThroughALink) {
  IdentityEnvironment noIdentity(std::nullopt);
  struct Row {
    const char* name;
    bool linkContents;  // else the Info.plist file itself is the link
  };
  for (const Row& row : {Row{"Info.plist link", false}, Row{"Contents link", true}}) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::string outside = dir / "outside/Contents";
    MakeBundle(dir / "outside", BundleLayout{});
    std::string before = testing::ReadFile(outside + "/Info.plist");
    std::string bundle = dir / "Zarvek.app";
    MakeBundle(bundle, BundleLayout{});
    // With Contents as the link, Info.plist itself is an ordinary file. Looking at the last path
    // component alone would miss this case, so both forms are tried.
    if (row.linkContents) {
      fs::remove_all(bundle + "/Contents");
      fs::create_directory_symlink(outside, bundle + "/Contents");
    } else {
      fs::remove(bundle + "/Contents/Info.plist");
      fs::create_symlink(outside + "/Info.plist", bundle + "/Contents/Info.plist");
    }
    std::string error;
    EXPECT_FALSE(FinalizeInstalledApp(bundle, ConfigWith("official"), error));
    EXPECT_EQ(error, std::string(messages::kStampFailed) + messages::kInfoPlistIsLink);
    EXPECT_EQ(testing::ReadFile(outside + "/Info.plist"), before);
    // With Contents as a link, signing would put its folder here. Its absence shows that the
    // refusal ended the work before the signing step.
    EXPECT_FALSE(fs::exists(outside + "/_CodeSignature"));
  }
}

// The stamp runs Delete, Add, and Set only when Add failed; a failed stamp
// ends finalising before the attributes are cleared or anything is signed.
TEST(FinalizeInstalledApp, StampStepsAndFailure) {
  IdentityEnvironment noIdentity(std::nullopt);
  struct Row {
    const char* name;
    int addStatus;
    int setStatus;
    std::vector<std::string> plistCalls;
    bool ok;
  };
  const Row rows[] = {
      {"add succeeds", 0, 0, {"Delete :ZarvekChannel", "Add :ZarvekChannel string beta"}, true},
      {"add fails, set succeeds",
       1,
       0,
       {"Delete :ZarvekChannel", "Add :ZarvekChannel string beta", "Set :ZarvekChannel beta"},
       true},
      {"both fail",
       1,
       1,
       {"Delete :ZarvekChannel", "Add :ZarvekChannel string beta", "Set :ZarvekChannel beta"},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::string bundle = dir / "Zarvek.app";
    MakeBundle(bundle, BundleLayout{});
    ToolFolder tools;
    std::string log = testing::ShellQuote(tools.path() + "/plist.log");
    // The tool is called as -c, command, file, so $2 is the editing command. Delete fails in all
    // rows, as it would for a missing entry, and the first two rows still succeed: its status
    // doesn't count. Add and Set end as the row says.
    tools.Script("PlistBuddy",
                 "echo \"$2\" >> " + log + "\necho \"said $1 $2\"\ncase \"$2\" in\n"
                 "  Delete*) exit 1;;\n  Add*) exit " + std::to_string(row.addStatus) + ";;\n"
                 "  Set*) exit " + std::to_string(row.setStatus) + ";;\nesac\n");
    tools.Record("xattr");
    tools.Record("codesign");
    std::string error;
    EXPECT_EQ(FinalizeInstalledApp(bundle, ConfigWith("beta"), error), row.ok);
    std::vector<std::string> calls;
    std::istringstream in(testing::ReadFile(tools.path() + "/plist.log"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    EXPECT_EQ(calls, row.plistCalls);
    if (row.ok) {
      // One xattr call and one codesign call, since without an identity there is a single ad hoc
      // run.
      EXPECT_EQ(tools.Calls().size(), 2u);
    } else {
      // The message carries the output of the last command, Set, and not that of the failed Add
      // before it.
      EXPECT_EQ(error, "Failed to set ZarvekChannel in Info.plist: said -c Set :ZarvekChannel beta\n");
      EXPECT_TRUE(tools.Calls().empty());  // no attribute clearing, no signing
    }
  }
}

// Which identity signs, and when ad hoc follows, with a signing tool that
// records its calls and fails as told.
TEST(FinalizeInstalledApp, SigningIdentityChoiceAndFallback) {
  struct Row {
    const char* name;
    const char* configured;
    std::optional<std::string> environment;
    int namedStatus;
    int adHocStatus;
    std::vector<std::string> calls;  // arguments before the bundle path
    bool ok;
    const char* error;
  };
  const std::string named = "--force --deep --sign ";
  const std::string hardened = " --options runtime --timestamp";
  // The configured identity comes before the environment's, and an empty value counts as none in
  // both places. A named identity gets the hardened options, ad hoc signing doesn't. Ad hoc
  // follows a failed named run, but a configured "-" is already ad hoc, so its failure is final.
  const Row rows[] = {
      {"nothing configured", "", std::nullopt, 0, 0, {named + "-"}, true, ""},
      {"empty environment", "", std::string(), 0, 0, {named + "-"}, true, ""},
      {"environment identity", "", std::string("Env Id"), 0, 0, {named + "Env Id" + hardened},
       true, ""},
      {"configured wins", "Cfg Id", std::string("Env Id"), 0, 0,
       {named + "Cfg Id" + hardened}, true, ""},
      {"configured ad hoc: one run, no fallback", "-", std::string("Env Id"), 0, 1,
       {named + "-"}, false, "Failed to codesign installed app: adhoc refused\n"},
      {"named fails, ad hoc succeeds", "Cfg Id", std::nullopt, 1, 0,
       {named + "Cfg Id" + hardened, named + "-"}, true, ""},
      {"named fails, ad hoc fails", "Cfg Id", std::nullopt, 1, 1,
       {named + "Cfg Id" + hardened, named + "-"}, false,
       "Failed to codesign installed app: adhoc refused\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IdentityEnvironment environment(row.environment);
    TempDir dir;
    std::string bundle = dir / "Zarvek.app";
    MakeBundle(bundle, BundleLayout{});
    ToolFolder tools;
    std::string log = testing::ShellQuote(tools.path() + "/sign.log");
    // The arguments are joined with spaces and logged without the last one, the bundle path, which
    // differs from row to row. For --force --deep --sign - PATH, $# is 5 and n is 4, so the log
    // gets "--force --deep --sign -". The identity is $4, and "-" there selects the ad hoc status.
    tools.Script("codesign",
                 "last=''\nfor a; do last=\"$a\"; done\n"
                 "n=$(($# - 1))\nargs=''\ni=0\nfor a; do i=$((i+1)); [ $i -le $n ] && "
                 "args=\"$args${args:+ }$a\"; done\necho \"$args\" >> " + log + "\n"
                 "if [ \"$4\" = - ]; then echo 'adhoc refused'; exit " +
                     std::to_string(row.adHocStatus) + "; fi\n"
                 "echo 'named refused'; exit " + std::to_string(row.namedStatus) + "\n");
    std::string error = "untouched";
    EXPECT_EQ(FinalizeInstalledApp(bundle, ConfigWith("official", row.configured), error),
              row.ok);
    // A named run that failed leaves no trace in error once ad hoc signing succeeds. When both
    // fail, the ad hoc output alone is reported.
    EXPECT_EQ(error, row.ok ? "untouched" : row.error);
    std::vector<std::string> calls;
    std::istringstream in(testing::ReadFile(tools.path() + "/sign.log"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    EXPECT_EQ(calls, row.calls);
  }
}

// A self-issued certificate and key in a keystore folder of its own.
void MakeIdentity(const std::string& keystore, const std::string& commonName) {
  fs::create_directories(keystore);
  std::string base = testing::ShellQuote(keystore + "/dev");
  // -nodes leaves the key without a passphrase and -subj gives the name, so openssl asks nothing.
  // A failed ASSERT_EQ returns from this helper alone; the calling test goes on.
  ASSERT_EQ(testing::Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout " + base +
                           ".key.pem -out " + base + ".cert.pem -subj " +
                           testing::ShellQuote("/CN=" + commonName) + " 2>/dev/null"),
            0);
}

// With the real signing tool each named identity fails for its own reason
// before the ad hoc run: one found in the keystore cannot get a timestamp
// here, an unknown one is not found. Both end ad hoc, and the seal verifies.
TEST(FinalizeInstalledApp, NamedIdentityFallsBackToAdHocWithTheRealTool) {
  // Declared before the variable that points to it, so the folder outlives that setting.
  TempDir keys;
  MakeIdentity(keys.path(), "Developer ID Application: Example (TEAM123456)");
  testing::ScopedEnvironment keystore("ZARVEK_CODESIGN_KEYSTORE", keys.path());
  IdentityEnvironment noIdentity(std::nullopt);
  struct Row {
    const char* identity;
    const char* reason;  // what the named run printed; "@" stands for the bundle
  };
  const Row rows[] = {
      {"Developer ID Application: Example (TEAM123456)",
       "codesign: @: The timestamp service is not available."},
      {"Developer ID Application: Nobody",
       "codesign: Developer ID Application: Nobody: no identity found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.identity);
    TempDir dir;
    std::string bundle = dir / "Zarvek.app";
    MakeBundle(bundle, BundleLayout{});
    // The real tool, with every run's status and output kept in sign.log.
    ToolFolder tools;
    std::string log = testing::ShellQuote(tools.path() + "/sign.log");
    // The status is saved at once because the next command would overwrite $?. Output and status
    // are then passed on, so the finaliser sees what the real tool gave.
    tools.Script("codesign",
                 "out=$(" + testing::ShellQuote(testing::BuildToolDir() + "/codesign") +
                     " \"$@\" 2>&1)\nstatus=$?\n"
                     "printf '[%s] %s\\n' \"$status\" \"$out\" >> " + log +
                     "\nprintf '%s\\n' \"$out\"\nexit $status\n");
    std::string error = "untouched";
    ASSERT_TRUE(FinalizeInstalledApp(bundle, ConfigWith("official", row.identity), error));
    EXPECT_EQ(error, "untouched");
    std::string reason = row.reason;
    if (reason.find('@') != std::string::npos) reason.replace(reason.find('@'), 1, bundle);
    // The shell's $(...) drops the final newline of the output and the log format adds one. The ad
    // hoc run succeeds in silence, which leaves "[0] " with nothing after the space.
    EXPECT_EQ(testing::ReadFile(tools.path() + "/sign.log"), "[1] " + reason + "\n[0] \n");
    std::string output;
    EXPECT_TRUE(testing::CodesignVerifies(bundle, output)) << output;
    // The ad hoc seal has no such file, so one found here would be left over from the named run.
    EXPECT_FALSE(fs::exists(bundle + "/Contents/_CodeSignature/CodeSignature"));
  }
}

// Attributes go before signing: Finder information would make signing fail.
TEST(FinalizeInstalledApp, ClearsEveryAttributeBeforeSigning) {
  IdentityEnvironment noIdentity(std::nullopt);
  TempDir dir;
  std::string bundle = dir / "Zarvek.app";
  MakeBundle(bundle, BundleLayout{});
  // The attributes sit on the bundle folder, on the program and on a resource, so clearing has to
  // go down the whole tree. "user.other" shows that it isn't limited to known names.
  testing::SetUserXattr(bundle, "user.com.apple.FinderInfo", std::string(32, '\0'));
  testing::SetUserXattr(bundle + "/Contents/MacOS/Zarvek", "user.com.apple.quarantine", "0081");
  testing::SetUserXattr(bundle + "/Contents/Resources/payload.bin", "user.other", "x");
  // Guards the check after finalising: if no attribute could be set here, an empty list there
  // would prove nothing.
  ASSERT_FALSE(testing::UserXattrsBelow(bundle).empty());
  std::string error;
  ASSERT_TRUE(FinalizeInstalledApp(bundle, ConfigWith("official"), error)) << error;
  EXPECT_TRUE(testing::UserXattrsBelow(bundle).empty());
  std::string output;
  EXPECT_TRUE(testing::CodesignVerifies(bundle, output)) << output;
}

}  // namespace
}  // namespace zarvek::installer
