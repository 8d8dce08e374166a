// The codesign stand-in: seals, verification and identities.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "crafted_plist.h"
#include "install/command_runner.h"
#include "install_test_support.h"
#include "platform/plist_file.h"
#include "tool_test_support.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;

// The outcome of one tool run: RunCommand's own verdict, the exit status and the text it captured.
// Tests check the status apart from ok to tell a failed operation (1) from bad usage (2).
struct Result {
  bool ok = false;
  int status = 0;
  std::string output;
};

// Runs the codesign from the build's tool folder by its full path, so a codesign found on PATH is
// not picked up. The arguments go as a list, so paths and identities with spaces need no quoting.
Result Codesign(const std::vector<std::string>& args) {
  std::vector<std::string> line = {BuildToolDir() + "/codesign"};
  line.insert(line.end(), args.begin(), args.end());
  Result result;
  result.ok = installer::RunCommand(line, result.status, result.output);
  return result;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Gives the 32 raw digest bytes, not hex, because SealOf returns the hash2 data in that form and
// the tests compare the two directly.
std::string Sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// The files2 dictionary of a seal: path -> hash2 bytes or "-> target".
std::map<std::string, std::string> SealOf(const std::string& codeResources) {
  std::map<std::string, std::string> seal;
  auto read = installer::platform::ReadPlistFile(codeResources);
  // An unreadable seal or one without files2 gives an empty map, so the lookups in the tests then
  // fail as ordinary mismatches.
  plist_t files = read.root ? plist_dict_get_item(read.root.get(), "files2") : nullptr;
  if (files == nullptr) return seal;
  installer::platform::ForEachDictEntry(files, [&](const std::string& key, plist_t value) {
    uint64_t length = 0;
    if (plist_t hash = plist_dict_get_item(value, "hash2")) {
      // The pointer refers to memory owned by the plist node, so the bytes are copied with their
      // length; a digest may contain NUL bytes.
      const char* bytes = plist_get_data_ptr(hash, &length);
      seal[key] = std::string(bytes, length);
    } else if (plist_t link = plist_dict_get_item(value, "symlink")) {
      // The arrow marks a link, so its target text cannot be mistaken for a digest in the same
      // map.
      const char* text = plist_get_string_ptr(link, &length);
      seal[key] = "-> " + std::string(text, length);
    }
  });
  return seal;
}

// Gives each test an unsigned application bundle in its own temporary folder, with two kinds of
// nested code: a framework with versions and a plug-in bundle.
class CodesignTest : public ::testing::Test {
 protected:
  // Table tests call this again after deleting the old files, so it has to build everything from
  // nothing and must not rely on state left from before.
  void SetUp() override {
    bundle_ = dir_ / "Zarvek.app";
    MakeBundle(bundle_, BundleLayout{});
    // The plug-in gets an Info.plist and an executable, which make it a nested bundle that deep
    // signing has to seal by itself.
    WriteFile(bundle_ + "/Contents/PlugIns/Helper.bundle/Contents/Info.plist",
                  "<plist><dict/></plist>\n");
    WriteFile(bundle_ + "/Contents/PlugIns/Helper.bundle/Contents/MacOS/Helper", "h", 0755);
  }
  std::string Seal() const { return bundle_ + "/Contents/_CodeSignature/CodeResources"; }
  std::string FrameworkSeal() const {
    return bundle_ + "/Contents/Frameworks/Engine.framework/Versions/A/_CodeSignature/CodeResources";
  }

  TempDir dir_;
  std::string bundle_;
};

// Signs with the identity "-", which means ad hoc, and then reads the seal directly, so the test
// checks what was recorded and not just that the tool accepts its own work.
TEST_F(CodesignTest, AdHocSealRecordsEveryFileAndLinkNestedFirst) {
  Result signed_ = Codesign({"--force", "--deep", "--sign", "-", bundle_});
  ASSERT_TRUE(signed_.ok) << signed_.output;
  EXPECT_EQ(signed_.output, "");

  std::map<std::string, std::string> seal = SealOf(Seal());
  EXPECT_EQ(seal["Contents/MacOS/Zarvek"], Sha256(ReadFile(bundle_ + "/Contents/MacOS/Zarvek")));
  EXPECT_EQ(seal["Contents/Info.plist"], Sha256(ReadFile(bundle_ + "/Contents/Info.plist")));
  // Links are recorded by their target text, not by the contents they lead to, so pointing one
  // elsewhere changes the seal.
  EXPECT_EQ(seal["Contents/Frameworks/Engine.framework/Versions/Current"], "-> A");
  EXPECT_EQ(seal["Contents/Frameworks/Engine.framework/Engine"], "-> Versions/Current/Engine");
  // Nested code was sealed first, so the outer seal covers the inner seals.
  ASSERT_TRUE(fs::exists(FrameworkSeal()));
  EXPECT_EQ(seal["Contents/Frameworks/Engine.framework/Versions/A/_CodeSignature/CodeResources"],
            Sha256(ReadFile(FrameworkSeal())));
  EXPECT_TRUE(seal.count("Contents/PlugIns/Helper.bundle/Contents/_CodeSignature/CodeResources"));
  // The outer seal cannot hold its own digest, because writing the digest would change the file.
  // The nested seals are listed like other files.
  EXPECT_FALSE(seal.count("Contents/_CodeSignature/CodeResources"));

  Result verified = Codesign({"--verify", "--deep", "--strict", bundle_});
  EXPECT_TRUE(verified.ok) << verified.output;
}

// Each row signs a new bundle, makes one change and expects verification to name it. The message
// is compared as well as the failure, so a row cannot pass for an unrelated reason.
TEST_F(CodesignTest, VerifyCatchesEveryChange) {
  struct Row {
    const char* name;
    std::function<void(const std::string& bundle)> change;
    const char* message;
  };
  const Row rows[] = {
      {"file modified",
       [](const std::string& b) { WriteFile(b + "/Contents/MacOS/Zarvek", "evil", 0755); },
       "file modified: Contents/MacOS/Zarvek"},
      {"file added", [](const std::string& b) { WriteFile(b + "/Contents/extra", "x"); },
       "file added: Contents/extra"},
      {"file removed",
       [](const std::string& b) { fs::remove(b + "/Contents/Resources/payload.bin"); },
       "file missing: Contents/Resources/payload.bin"},
      {"link retargeted",
       [](const std::string& b) {
         std::string link = b + "/Contents/Frameworks/Engine.framework/Engine";
         // A link cannot be retargeted in place, so it is removed and made again under the same
         // name.
         fs::remove(link);
         fs::create_symlink("/etc/passwd", link);
       },
       "file modified: Contents/Frameworks/Engine.framework/Engine"},
      {"nested file modified",
       [](const std::string& b) {
         // The rows verify without --deep, so this one shows that the outer seal alone covers
         // files inside nested code.
         WriteFile(b + "/Contents/Frameworks/Engine.framework/Versions/A/Engine", "evil");
       },
       "file modified: Contents/Frameworks/Engine.framework/Versions/A/Engine"},
      {"seal removed",
       [](const std::string& b) { fs::remove_all(b + "/Contents/_CodeSignature"); },
       "code object is not signed at all"},
      {"seal garbled",
       [](const std::string& b) {
         // The file exists but does not parse, which must be reported differently from a missing
         // seal.
         WriteFile(b + "/Contents/_CodeSignature/CodeResources", "garbage");
       },
       "malformed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A change left over from the row before could give the expected failure by itself, so the
    // bundle is rebuilt. SetUp is called by hand because the framework runs it once for a whole
    // test.
    fs::remove_all(bundle_);
    SetUp();
    ASSERT_TRUE(Codesign({"--force", "--deep", "--sign", "-", bundle_}).ok);
    row.change(bundle_);
    Result verified = Codesign({"--verify", bundle_});
    EXPECT_FALSE(verified.ok);
    EXPECT_EQ(verified.status, 1);
    EXPECT_TRUE(Contains(verified.output, row.message)) << verified.output;
  }
}

// Signing without --deep leaves the framework and the plug-in without seals of their own. Plain
// verification accepts that, since the outer seal matches; --deep goes into the nested code and
// has to fail there.
TEST_F(CodesignTest, DeepVerifyChecksNestedSeals) {
  ASSERT_TRUE(Codesign({"--force", "--sign", "-", bundle_}).ok);  // not deep
  EXPECT_TRUE(Codesign({"--verify", bundle_}).ok);
  Result deep = Codesign({"--verify", "--deep", bundle_});
  EXPECT_FALSE(deep.ok);
  EXPECT_TRUE(Contains(deep.output, "In subcomponent:")) << deep.output;
}

// Covers three refusals. The first signing needs no --force because the bundle has no seal yet;
// the second finds that seal and must not replace it.
TEST_F(CodesignTest, RefusesWithoutForceDetritusAndNonBundles) {
  ASSERT_TRUE(Codesign({"--sign", "-", bundle_}).ok);
  Result again = Codesign({"--sign", "-", bundle_});
  EXPECT_FALSE(again.ok);
  EXPECT_TRUE(Contains(again.output, "is already signed")) << again.output;

  // The user. prefix is there because Linux lets ordinary processes set extended attributes of
  // that namespace.
  SetUserXattr(bundle_ + "/Contents/Resources/payload.bin", "user.com.apple.FinderInfo",
               std::string(32, '\0'));
  // --force is given to get past the existing seal, so the refusal can come from the attribute
  // alone.
  Result detritus = Codesign({"--force", "--sign", "-", bundle_});
  EXPECT_FALSE(detritus.ok);
  EXPECT_TRUE(Contains(detritus.output, "detritus not allowed")) << detritus.output;

  // The target is a regular file inside the bundle, not a bundle folder.
  Result file = Codesign({"--force", "--sign", "-", bundle_ + "/Contents/Info.plist"});
  EXPECT_FALSE(file.ok);
  EXPECT_TRUE(Contains(file.output, "bundle format unrecognized")) << file.output;
}

// Links placed where the tool writes must be replaced or refused, never followed. The victim file
// shows whether a write went through one.
TEST_F(CodesignTest, NeverWritesThroughPlantedLinks) {
  WriteFile(dir_ / "victim", "precious");
  fs::create_directories(bundle_ + "/Contents/_CodeSignature");
  // The three names stand for the temporary file, the seal and the signature; following any of
  // these links for writing would overwrite the victim.
  for (const char* planted : {"CodeResources.tmp", "CodeResources", "CodeSignature"})
    fs::create_symlink(dir_ / "victim", bundle_ + "/Contents/_CodeSignature/" + planted);
  Result signed_ = Codesign({"--force", "--sign", "-", bundle_});
  ASSERT_TRUE(signed_.ok) << signed_.output;
  EXPECT_EQ(ReadFile(dir_ / "victim"), "precious");
  // The victim's contents alone would not show that the planted link is gone, so the seal must
  // also be something other than a link.
  EXPECT_FALSE(fs::is_symlink(Seal()));

  fs::remove_all(bundle_ + "/Contents/_CodeSignature");
  // Now the folder itself is the link and leads to the test's temporary folder, so a seal written
  // through it would appear there as CodeResources, which the last check looks for.
  fs::create_directory_symlink(dir_.path(), bundle_ + "/Contents/_CodeSignature");
  Result linked = Codesign({"--force", "--sign", "-", bundle_});
  EXPECT_FALSE(linked.ok);
  EXPECT_TRUE(Contains(linked.output, "is a symbolic link")) << linked.output;
  EXPECT_FALSE(fs::exists(dir_ / "CodeResources"));
}

// A framework whose Versions/Current the kernel resolves inside the bundle
// but whose text, read lexically, climbs out to a sibling application. The
// sibling's seal and signature must stay as they are.
class CodesignEscapeTest : public CodesignTest {
 protected:
  // Builds a signed neighbour beside the bundle, then a framework holding a folder of the same
  // name, Victim.app, so that one link text can lead to either of them depending on how it is
  // resolved.
  void SetUp() override {
    CodesignTest::SetUp();
    victim_ = dir_ / "Victim.app";
    BundleLayout layout;
    layout.identifier = "com.example.victim";
    MakeBundle(victim_, layout);
    ASSERT_TRUE(Codesign({"--force", "--deep", "--sign", "-", victim_}).ok);
    // Ad hoc signing leaves no CodeSignature file, so if the tool strayed into the neighbour and
    // signed it again, this text would vanish and the comparison of the trees would show it.
    WriteFile(victim_ + "/Contents/_CodeSignature/CodeSignature", "victim's signature");
    framework_ = bundle_ + "/Contents/Frameworks/Evil.framework";
    WriteFile(framework_ + "/Versions/Victim.app/Contents/Evil", "e", 0755);
    // The depth of six matches the six ".." steps in the first row: the kernel follows L down to
    // d6, and six steps up lead back to Versions.
    fs::create_directories(framework_ + "/Versions/d1/d2/d3/d4/d5/d6");
    fs::create_directory_symlink("d1/d2/d3/d4/d5/d6", framework_ + "/Versions/L");
  }
  // Makes the link without checking its target, and expects that no Current exists yet, which
  // holds because SetUp leaves it out.
  void PointCurrentAt(const std::string& target) {
    fs::create_directory_symlink(target, framework_ + "/Versions/Current");
  }

  std::string victim_;
  std::string framework_;
};

TEST_F(CodesignEscapeTest, DeepSigningStaysInsideTheBundle) {
  struct Row {
    const char* name;
    std::string current;   // the text of Versions/Current
    std::string error;     // empty: signing succeeds
    std::string sealedAt;  // where the framework's seal lands, below it
  };
  // Read as text, L and the first ".." cancel out in row one, and the other five climb from
  // Versions through Evil.framework, Frameworks, Contents and Zarvek.app to the folder with the
  // neighbour. The kernel instead goes from d6 up to Versions and stays inside. Row two has no L,
  // so its five steps really do leave the bundle.
  const Row rows[] = {
      {"lexically outside, physically inside", "L/../../../../../../Victim.app/Contents", "",
       "Versions/Victim.app/Contents/_CodeSignature/CodeResources"},
      {"physically outside", "../../../../../Victim.app/Contents",
       "Versions/Current does not lead to a version folder inside the bundle", ""},
      {"to the Versions folder itself", ".",
       "Versions/Current does not lead to a version folder inside the bundle", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The neighbour is rebuilt along with the bundle, so damage from one row cannot carry over
    // into the next.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    SetUp();
    PointCurrentAt(row.current);
    // Taken after SetUp has signed the neighbour and before the bundle is signed, so a difference
    // can come only from the signing under test.
    auto victim = tools::testing::DescribeTree(victim_);
    Result signed_ = Codesign({"--force", "--deep", "--sign", "-", bundle_});
    EXPECT_EQ(tools::testing::DescribeTree(victim_), victim);
    // The neighbour must still verify, including with its added CodeSignature file.
    EXPECT_TRUE(Codesign({"--verify", "--deep", victim_}).ok);
    if (row.error.empty()) {
      EXPECT_TRUE(signed_.ok) << signed_.output;
      // Checks that the seal landed at the place the kernel resolves to, inside the framework.
      EXPECT_TRUE(fs::is_regular_file(framework_ + "/" + row.sealedAt));
    } else {
      EXPECT_EQ(signed_.status, 1);
      // The whole output is compared, so the message must name the framework at fault, not the
      // outer bundle, and nothing else may be printed.
      EXPECT_EQ(signed_.output, "codesign: " + framework_ + ": " + row.error + "\n");
    }
  }
}

// A seal that is not a regular file, or a plist bomb, fails the check
// cleanly; an Info.plist bomb stops signing.
TEST_F(CodesignTest, RefusesHostileSealsAndInfoPlists) {
  // Each row plants one file or folder in an unsigned bundle and runs the tool with its own
  // arguments. The bundle path is added later, because the rows are shared and the path comes last
  // on the command line.
  struct Row {
    const char* name;
    std::function<void(const std::string& bundle)> plant;
    std::vector<std::string> args;
    std::string output;  // exact, after "codesign: <bundle>: "
  };
  const std::string seal = "/Contents/_CodeSignature/CodeResources";
  const Row rows[] = {
      {"seal is a folder, verify", [&](const std::string& b) { fs::create_directories(b + seal); },
       {"--verify"}, "the seal is unreadable: CodeResources is not a regular file"},
      {"seal is a folder, display",
       [&](const std::string& b) { fs::create_directories(b + seal); }, {"--display"},
       "the seal is unreadable: CodeResources is not a regular file"},
      {"seal is a link, verify",
       [&](const std::string& b) {
         fs::create_directories(b + "/Contents/_CodeSignature");
         // The victim exists and can be read, so this row shows that the link is refused for being
         // a link and not because reading its target failed.
         fs::create_symlink(dir_ / "victim", b + seal);
       },
       {"--verify"}, "the seal is unreadable: CodeResources is a symbolic link"},
      {"seal is a bomb, verify", [&](const std::string& b) { WriteFile(b + seal, ValueBomb()); },
       {"--verify"},
       "the seal (CodeResources) is malformed: "
       "The property list expands to more than 1000000 values."},
      // Found by fuzzing: the plist library cut "A\0B" short, so the seal read
      // back was not the seal on disk.
      {"seal with a NUL in a string, verify",
       [&](const std::string& b) {
         WriteFile(b + seal, ReadFile(std::string(ZARVEK_TEST_DATA_DIR) +
                                      "/fuzz-regressions/code-resources-nul-in-string.plist"));
       },
       {"--verify"},
       "the seal (CodeResources) is malformed: The XML property list has a NUL character."},
      {"Info.plist is a bomb, sign",
       [&](const std::string& b) { WriteFile(b + "/Contents/Info.plist", ValueBomb()); },
       {"--force", "--sign", "-"},
       "Info.plist is not a valid property list: "
       "The property list expands to more than 200000 values."},
      {"Info.plist nests 200000 levels, sign",
       [&](const std::string& b) {
         // The file is small in values per level but far beyond the limit of 128 levels, so a
         // parser that recursed without a limit could run out of stack before reporting anything.
         WriteFile(b + "/Contents/Info.plist", NestedXmlArrays(200'000));
       },
       {"--force", "--sign", "-"},
       "Info.plist is not a valid property list: "
       "The property list nests deeper than 128 levels."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    SetUp();
    // Written after the folder has been emptied and before the row plants its link, so the link
    // has a real target whose contents can be checked at the end.
    WriteFile(dir_ / "victim", "precious");
    row.plant(bundle_);
    std::vector<std::string> args = row.args;
    args.push_back(bundle_);
    Result result = Codesign(args);
    EXPECT_EQ(result.status, 1);
    // An exact comparison also catches extra lines, such as messages printed by the plist library
    // itself.
    EXPECT_EQ(result.output, "codesign: " + bundle_ + ": " + row.output + "\n");
    EXPECT_EQ(ReadFile(dir_ / "victim"), "precious");
  }
}

// Needs no bundle, since these calls end at the command line. Missing arguments, a missing bundle
// path and an unknown option all give status 2, while a failed signing gives 1.
TEST(CodesignUsage, HelpAndBadArguments) {
  Result help = Codesign({"--help"});
  EXPECT_TRUE(help.ok);
  EXPECT_TRUE(Contains(help.output, "keystore")) << help.output;
  EXPECT_EQ(Codesign({}).status, 2);
  EXPECT_EQ(Codesign({"--sign", "-"}).status, 2);
  EXPECT_EQ(Codesign({"--bogus", "/x"}).status, 2);
}

// Identities live as NAME.cert.pem + NAME.key.pem in the keystore folder.
class CodesignIdentityTest : public CodesignTest {
 protected:
  // Makes two identities whose names share a beginning, which LookupTable needs for its ambiguous
  // case. The keystore is passed through the environment of the test process, so it must be set
  // before the tool runs.
  void SetUp() override {
    CodesignTest::SetUp();
    AddIdentity("one", "Developer ID Application: Example One (TEAM000001)");
    AddIdentity("two", "Developer ID Application: Example Two (TEAM000002)");
    ::setenv("ZARVEK_CODESIGN_KEYSTORE", keys_.path().c_str(), 1);
  }
  // The variable belongs to the whole test process, so it is cleared to keep later tests from
  // using a keystore folder that is gone.
  void TearDown() override { ::unsetenv("ZARVEK_CODESIGN_KEYSTORE"); }

  // Makes a self-signed certificate and an unencrypted key, so no prompt can stop the test. The
  // quoted base and the plain suffix next to it join into one word in the shell, and the subject
  // is quoted because common names contain spaces and parentheses.
  void AddIdentity(const std::string& file, const std::string& commonName) {
    std::string base = ShellQuote(keys_ / file);
    ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout " + base +
                    ".key.pem -out " + base + ".cert.pem -subj " +
                    ShellQuote("/CN=" + commonName) + " 2>/dev/null"),
              0);
  }
  // openssl prints a label, an equals sign and pairs split by colons. Taking the text after the
  // sign and keeping just hex digits turns AB:CD into ABCD and drops the final newline too.
  std::string Fingerprint(const std::string& file) {
    int status = 0;
    std::string out;
    installer::RunCommand({"openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in",
                           keys_ / (file + ".cert.pem")},
                          status, out);
    std::string hex;
    for (char c : out.substr(out.find('=') + 1))
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    return hex;
  }

  TempDir keys_;
};

// An identity can be given by full common name, by a part that fits one certificate, or by SHA-1
// fingerprint. A part that fits both is refused rather than resolved to the first match.
TEST_F(CodesignIdentityTest, LookupTable) {
  AddIdentity("lonely", "Lonely Cert");
  // With its key gone the certificate must not count as an identity, so even its exact name finds
  // nothing.
  fs::remove(keys_ / "lonely.key.pem");  // a certificate without its key
  struct Row {
    std::string identity;
    bool ok;
    std::string expect;  // Authority on success, message part on failure
  };
  const Row rows[] = {
      {"Developer ID Application: Example One (TEAM000001)", true,
       "Authority=Developer ID Application: Example One (TEAM000001)"},
      {"Example Two", true, "Authority=Developer ID Application: Example Two (TEAM000002)"},
      {Fingerprint("one"), true, "Authority=Developer ID Application: Example One (TEAM000001)"},
      {"Developer ID Application", false, "Developer ID Application: ambiguous"},
      {"Nobody", false, "Nobody: no identity found"},
      {"Lonely Cert", false, "Lonely Cert: no identity found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.identity);
    // The same bundle is used for every row, so --force is needed once an earlier row has signed
    // it.
    Result signed_ = Codesign({"--force", "--deep", "--sign", row.identity, bundle_});
    EXPECT_EQ(signed_.ok, row.ok) << signed_.output;
    // After a refusal the bundle may still carry the seal of an earlier row, so verifying or
    // displaying it would say nothing about this one.
    if (!row.ok) {
      EXPECT_TRUE(Contains(signed_.output, row.expect)) << signed_.output;
      continue;
    }
    EXPECT_TRUE(Codesign({"--verify", "--deep", bundle_}).ok);
    Result shown = Codesign({"--display", bundle_});
    EXPECT_TRUE(Contains(shown.output, row.expect)) << shown.output;
  }
}

// Builds a bundle whose file digests all match its seal and whose seal names a real identity, so
// the stored signature is the one thing left that can give the change away.
TEST_F(CodesignIdentityTest, SignedSealResistsForgery) {
  ASSERT_TRUE(Codesign({"--force", "--sign", "Example One", "--options", "runtime", bundle_}).ok);
  ASSERT_TRUE(fs::exists(bundle_ + "/Contents/_CodeSignature/CodeSignature"));
  EXPECT_TRUE(Contains(Codesign({"--display", bundle_}).output, "runtime"));

  // Change a file and re-seal ad hoc, then put the old CMS signature back.
  std::string cms = ReadFile(bundle_ + "/Contents/_CodeSignature/CodeSignature");
  // The signature was read before this point because the ad hoc signing below does not keep it.
  WriteFile(bundle_ + "/Contents/MacOS/Zarvek", "evil", 0755);
  ASSERT_TRUE(Codesign({"--force", "--sign", "-", bundle_}).ok);
  std::string seal = ReadFile(Seal());
  std::string forged = seal;
  // 22 is the length of the replaced text: 8 for the opening tag, 5 for adhoc and 9 for the
  // closing tag. If the text were absent, replace would throw and the test would fail instead of
  // checking an unaltered seal.
  forged.replace(forged.find("<string>adhoc</string>"), 22,
                 "<string>Developer ID Application: Example One (TEAM000001)</string>");
  WriteFile(Seal(), forged);
  WriteFile(bundle_ + "/Contents/_CodeSignature/CodeSignature", cms);
  Result verified = Codesign({"--verify", bundle_});
  EXPECT_FALSE(verified.ok);
  // The message matters: a report of a modified file would mean that the digests gave the change
  // away and the signature was never put to the test.
  EXPECT_TRUE(Contains(verified.output, "invalid signature")) << verified.output;
}

// Asking for a timestamp with a named identity has to fail, not quietly sign without one. The
// other two calls show when the option does no harm: with the value none, and for an ad hoc seal,
// which has no signature to stamp.
TEST_F(CodesignIdentityTest, TimestampNeedsAServiceThatIsNotThere) {
  Result named = Codesign({"--force", "--deep", "--sign", "Example One", "--options", "runtime",
                           "--timestamp", bundle_});
  EXPECT_FALSE(named.ok);
  EXPECT_EQ(named.status, 1);
  EXPECT_TRUE(Contains(named.output, "The timestamp service is not available.")) << named.output;
  // The failure must come before anything is written to the outer bundle, so that no half-signed
  // bundle is left behind.
  EXPECT_FALSE(fs::exists(bundle_ + "/Contents/_CodeSignature"));

  Result none = Codesign({"--force", "--sign", "Example One", "--timestamp=none", bundle_});
  EXPECT_TRUE(none.ok) << none.output;
  Result adHoc = Codesign({"--force", "--sign", "-", "--timestamp", bundle_});
  EXPECT_TRUE(adHoc.ok) << adHoc.output;
  // The named signing just before this was not ad hoc, so the check also shows that signing ad hoc
  // afterwards leaves no old signature beside the new seal.
  EXPECT_FALSE(fs::exists(bundle_ + "/Contents/_CodeSignature/CodeSignature"));
}

}  // namespace
}  // namespace zarvek::testing
