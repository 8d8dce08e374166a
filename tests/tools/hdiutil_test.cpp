// hdiutil: attach of UDIF images made here and made on macOS, the mends of
// 7-Zip's HFS+ output, refusal of images it cannot read, and a detach that
// removes only what attach made.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/plist_file.h"
#include "tool_test_support.h"
#include "udif_writer.h"
#include "volume_builder.h"

namespace zarvek::tools::testing {
namespace {

using zarvek::testing::UdifCompression;
using zarvek::testing::UdifOptions;

// Runs the hdiutil tool as a child process and judges it by exit status, output text and what it
// leaves on disk. A typical test builds or picks an image, points the tool at a private volumes
// folder through the environment, attaches, compares the mounted tree with what went in, detaches,
// and checks that folder and records are gone. Mount points come from the tool's own property
// list, so attach must succeed before anything else can be checked. The environment variable is
// shared by the whole process, so only one volumes folder can be in force at a time.
ToolRun Hdiutil(const std::vector<std::string>& args) { return RunTool(ToolPath("hdiutil"), args); }

// Every mount point of an attach's property list, read as the installer
// reads it (the bounded property-list reader): the "mount-point" string of
// each system entity.
std::vector<std::string> MountPoints(const std::string& xml) {
  // Stays empty when the text is no dictionary or has no entity array, so callers see a bad
  // property list as a wrong count of mount points.
  std::vector<std::string> points;
  const auto read = zarvek::installer::platform::ParsePlist(xml);
  plist_t root = read.root.get();
  plist_t entities = plist_get_node_type(root) == PLIST_DICT
                         ? plist_dict_get_item(root, "system-entities")
                         : nullptr;
  if (plist_get_node_type(entities) != PLIST_ARRAY) return points;
  for (uint32_t i = 0; i < plist_array_get_size(entities); ++i) {
    const auto point = zarvek::installer::platform::DictString(
        plist_array_get_item(entities, i), "mount-point");
    // An entity without a mount point is passed over, since a partition map or free space can be
    // listed without being mounted.
    if (point) points.push_back(*point);
  }
  return points;
}

// A private volumes folder for one test, handed to the tool through the
// environment.
class VolumesFolder {
 public:
  // Only the path is set here and the folder is not created, so in most tests attach has to make
  // it. The variable must be set before the tool is started, because a child takes its environment
  // at launch.
  VolumesFolder() : path_(dir_ / "Volumes") { setenv("ZARVEK_VOLUMES_DIR", path_.c_str(), 1); }
  ~VolumesFolder() { unsetenv("ZARVEK_VOLUMES_DIR"); }
  const std::string& path() const { return path_; }
  // The volumes folder holds no volume and no staging folder; its record
  // folder holds no record.
  void ExpectEmpty(const std::string& label) const {
    // The record folder may stay behind; any other name, such as a leftover volume or staging
    // folder, fails the check.
    for (const std::string& name : Names(path_))
      EXPECT_EQ(name, ".attached") << label;
    EXPECT_TRUE(Names(path_ + "/.attached").empty()) << label;
  }

 private:
  // Must be declared before path_, because members are initialised in declaration order and path_
  // is built from this one.
  TempDir dir_;
  std::string path_;
};

// Uses EXPECT checks because gtest's ASSERT macros need a function returning void. A failed attach
// therefore still returns, perhaps with an empty list, and callers must assert the size before
// they index it.
std::vector<std::string> AttachOrFail(const std::string& image, const std::string& label) {
  const ToolRun run = Hdiutil({"attach", "-nobrowse", "-plist", image});
  EXPECT_EQ(run.status, 0) << label << ": " << run.err;
  // rfind with position 0 can match only at the very start, so this is a prefix test; the same
  // idiom is used throughout these tests.
  EXPECT_EQ(run.out.rfind("<?xml", 0), 0u) << label;
  EXPECT_NE(run.out.find("<key>system-entities</key>"), std::string::npos) << label;
  return MountPoints(run.out);
}

// Goes in two steps: a hybrid volume is written beside the image as a .vol file, then wrapped as
// UDIF. A failed ASSERT leaves only this helper, not the calling test, which goes on with the
// failure already recorded.
void MakeImage(const std::string& folder, const std::string& image, const UdifOptions& options) {
  std::string error;
  // The volume name is fixed here, and tests rely on it when they expect a mount point ending in
  // "/Zarvek Installer".
  ASSERT_TRUE(zarvek::testing::BuildHybridVolume(folder, "Zarvek Installer", image + ".vol", error))
      << error;
  ASSERT_TRUE(zarvek::testing::WriteUdif(image + ".vol", image, options, error)) << error;
  // The raw volume is needed only while the image is written; removing it keeps the working folder
  // down to the image itself.
  unlink((image + ".vol").c_str());
}

// Shorthand for tests that care only about compression and partition name; the other options keep
// their defaults.
void MakeImage(const std::string& folder, const std::string& image, UdifCompression compression,
               const std::string& partitionName) {
  UdifOptions options;
  options.compression = compression;
  options.partitionName = partitionName;
  MakeImage(folder, image, options);
}

// Bytes that do not compress, the same on every run.
std::string NoiseBytes(size_t count) {
  // The standard fixes the output of mt19937 for a given seed, so the constant seed gives the same
  // bytes on every platform. Each byte is the low eight bits of one draw.
  std::mt19937 generator(7);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Attaches the same source folder through several image layouts and expects an identical tree each
// time, so a difference points to the decoding of that layout and not to the content.
TEST(HdiutilAttach, ImagesMadeHereMountWithTheirBundleIntact) {
  struct Case {
    const char* label;
    UdifCompression compression;
    const char* partition;
    bool partitionMap = false;
    // Sectors are 512 bytes, so the default of 2048 makes chunks of 1 MiB, while the 64 in the
    // last row makes chunks of 32 KiB.
    uint32_t chunkSectors = 2048;
  };
  const Case cases[] = {
      {"zlib", UdifCompression::kZlib, "disk image (ISO9660 : 1)"},
      {"bzip2", UdifCompression::kBzip2, "disk image (ISO9660 : 1)"},
      {"raw", UdifCompression::kRaw, "disk image (ISO9660 : 1)"},
      {"zlib, HFS-named partition", UdifCompression::kZlib, "disk image (Apple_HFS : 1)"},
      // As the platform's tool lays out a partitioned disk: driver descriptor
      // map, partition map, volume, free space; chunk tables whose data
      // offsets are not zero; small chunks, raw (noise) among zlib ones.
      {"partition map, data offsets, raw and zlib chunks", UdifCompression::kZlib,
       "disk image (Apple_HFS : 2)", true, 64},
  };
  TempDir source;
  MakeSampleBundle(source / "Zarvek.app");
  WriteFile(source / "Read Me.txt", "Drag Zarvek to Applications.\n");
  // 256 KiB of noise is eight times the 32 KiB chunk of the last row, so that image gets chunks
  // zlib cannot shrink next to ones it can.
  WriteFile(source / "Zarvek.app/Contents/Resources/payload.bin", NoiseBytes(256 * 1024));
  for (const Case& c : cases) {
    // A fresh folder for each case keeps the volume's name free; a leftover mount of the same name
    // would push the next one to a numbered folder and fail the path check below.
    VolumesFolder volumes;
    TempDir work;
    UdifOptions options;
    options.compression = c.compression;
    options.partitionName = c.partition;
    options.partitionMap = c.partitionMap;
    options.chunkSectors = c.chunkSectors;
    MakeImage(source.path(), work / "Zarvek.dmg", options);
    const std::vector<std::string> points = AttachOrFail(work / "Zarvek.dmg", c.label);
    ASSERT_EQ(points.size(), 1u) << c.label;
    EXPECT_EQ(points[0], volumes.path() + "/Zarvek Installer") << c.label;
    // Compares the whole tree, so a missing, extra or altered entry fails, not only a damaged
    // bundle.
    EXPECT_EQ(DescribeTree(points[0]), DescribeTree(source.path())) << c.label;

    const ToolRun detach = Hdiutil({"detach", points[0], "-quiet"});
    EXPECT_EQ(detach.status, 0) << c.label << ": " << detach.err;
    EXPECT_EQ(detach.out, "") << c.label;
    volumes.ExpectEmpty(c.label);
  }
}

// Both mounts are live at once, so the second must take a numbered name and detaching it must not
// disturb the first.
TEST(HdiutilAttach, SecondAttachOfTheSameNameGetsItsOwnFolder) {
  VolumesFolder volumes;
  TempDir source, work;
  MakeSampleBundle(source / "Zarvek.app");
  MakeImage(source.path(), work / "Zarvek.dmg", UdifCompression::kZlib, "disk image (ISO9660 : 1)");
  const std::vector<std::string> first = AttachOrFail(work / "Zarvek.dmg", "first");
  const std::vector<std::string> second = AttachOrFail(work / "Zarvek.dmg", "second");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], volumes.path() + "/Zarvek Installer 1");
  EXPECT_EQ(Hdiutil({"detach", second[0]}).status, 0);
  // Checked between the two detaches, while the first volume should still be whole.
  EXPECT_TRUE(Exists(first[0] + "/Zarvek.app/Contents/Info.plist"));
  EXPECT_EQ(Hdiutil({"detach", first[0]}).status, 0);
  volumes.ExpectEmpty("both detached");
}

// A volume name with characters that XML escapes keeps them in its mount
// point, and the property list carries them escaped.
TEST(HdiutilAttach, VolumeNamedWithXmlCharactersMountsUnderItsName) {
  VolumesFolder volumes;
  TempDir source, work;
  MakeSampleBundle(source / "Zarvek.app");
  std::string error;
  // Calls the builders directly because MakeImage always uses the one fixed volume name.
  ASSERT_TRUE(zarvek::testing::BuildHybridVolume(source.path(), "R&D <1>", work / "v.iso", error))
      << error;
  ASSERT_TRUE(zarvek::testing::WriteUdif(work / "v.iso", work / "R&D.dmg", UdifOptions{}, error))
      << error;
  const ToolRun run = Hdiutil({"attach", "-nobrowse", "-plist", work / "R&D.dmg"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Looks at the raw output before parsing, because the parser turns the escapes back into plain
  // characters and would hide how they were written.
  EXPECT_NE(run.out.find("<string>" + volumes.path() + "/R&amp;D &lt;1&gt;</string>"),
            std::string::npos) << run.out;
  const std::vector<std::string> points = MountPoints(run.out);
  ASSERT_EQ(points.size(), 1u) << run.out;
  EXPECT_EQ(points[0], volumes.path() + "/R&D <1>");
  EXPECT_TRUE(Exists(points[0] + "/Zarvek.app/Contents/Info.plist"));
  EXPECT_EQ(Hdiutil({"detach", points[0], "-quiet"}).status, 0);
  volumes.ExpectEmpty("R&D <1>");
}

// Images made by the platform's own tool, one per chunk compression.
TEST(HdiutilAttach, ImagesMadeOnMacOSMount) {
  struct Case {
    const char* image;
    // In the order attach reports them; the loop below compares by index, so a swapped pair fails
    // as well as a missing volume.
    std::vector<std::string> volumeNames;
    const char* expectedPath;  // in the first volume; "" when it is empty
  };
  const std::vector<Case> cases = {
      {"keramics/hfsplus_adc.dmg", {"hfsplus_test"}, "testdir1/testfile1"},
      {"keramics/hfsplus_bzip2.dmg", {"hfsplus_test"}, "testdir1/testfile1"},
      {"keramics/hfsplus_lzfse.dmg", {"hfsplus_test"}, "testdir1/testfile1"},
      {"keramics/hfsplus_lzma.dmg", {"hfsplus_test"}, "testdir1/testfile1"},
      {"keramics/hfsplus_zlib.dmg", {"hfsplus_test"}, "testdir1/testfile1"},
      {"node-udif/raw.dmg", {"CD DVD"}, ""},
      {"node-udif/gpt.dmg", {"Single Partition"}, ""},
      {"node-udif/encrypted.dmg", {"Single Partition Encrypted"}, ""},
      {"node-udif/zlib-compressed.dmg", {"Single Partition APM"}, "blabla"},
      {"node-udif/compression-adc.dmg", {"NEW VOLUME", "VOLUME"}, "README.txt"},
      {"node-udif/compression-bz2.dmg", {"NEW VOLUME", "VOLUME"}, "README.txt"},
      {"node-udif/compression-lzfse.dmg", {"NEW VOLUME", "VOLUME"}, "README.txt"},
      {"node-udif/compression-raw.dmg", {"NEW VOLUME", "VOLUME"}, "README.txt"},
      {"node-udif/compression-zlib.dmg", {"NEW VOLUME", "VOLUME"}, "README.txt"},
      {"dmgwiz/input_adc.dmg", {"empty.apfs"}, ""},
      {"dmgwiz/input_bzip2.dmg", {"empty.apfs"}, ""},
      {"dmgwiz/input_lzfse.dmg", {"empty.apfs"}, ""},
      {"dmgwiz/input_lzma.dmg", {"empty.apfs"}, ""},
      {"dmgwiz/input_ro.dmg", {"empty.apfs"}, ""},
      {"dmgwiz/input_zlib.dmg", {"empty.apfs"}, ""},
      {"dfvfs/hfsplus_zlib.dmg", {"hfsplus_test"}, "a_link"},
  };
  for (const Case& c : cases) {
    VolumesFolder volumes;
    const std::vector<std::string> points = AttachOrFail(TestData(c.image), c.image);
    // Must be an ASSERT: the loop indexes volumeNames by the position in points, and a longer list
    // would run past its end.
    ASSERT_EQ(points.size(), c.volumeNames.size()) << c.image;
    for (size_t i = 0; i < points.size(); ++i) {
      EXPECT_EQ(points[i], volumes.path() + "/" + c.volumeNames[i]) << c.image;
      // HFS+ housekeeping and 7-Zip's stream side files are not in a volume.
      for (const auto& [path, line] : DescribeTree(points[i], {false, false})) {
        // 7-Zip writes a stream as a separate file named after its owner, a colon and the stream,
        // so a colon in a path means one was left behind.
        EXPECT_EQ(path.find(':'), std::string::npos) << c.image << ": " << path;
        // The names are matched as prefixes of paths relative to the volume, so only top-level
        // entries are caught, along with anything inside them.
        for (const char* hidden : {".journal", ".journal_info_block", ".fseventsd",
                                   "[HFS+ Private Data]", ".HFS+ Private Directory Data"})
          EXPECT_NE(path.rfind(hidden, 0), 0u) << c.image << ": " << path;
      }
    }
    if (*c.expectedPath) {
      EXPECT_TRUE(Exists(points[0] + "/" + c.expectedPath)) << c.image;
    }
    // Only the first mount point is named, yet the folder must then be empty. For the images with
    // two volumes this requires one detach to remove both.
    const ToolRun detach = Hdiutil({"detach", points[0], "-quiet"});
    EXPECT_EQ(detach.status, 0) << c.image << ": " << detach.err;
    volumes.ExpectEmpty(c.image);
  }
}

// Checks the contents of a mounted HFS+ volume where a plain extraction would differ from the
// original: shared files, link texts and attributes.
TEST(HdiutilAttach, MendsHardLinksStreamsAndAbsoluteLinksOfHfsVolumes) {
  VolumesFolder volumes;
  const std::vector<std::string> points = AttachOrFail(TestData("keramics/hfsplus_zlib.dmg"), "");
  ASSERT_EQ(points.size(), 1u);
  const std::string root = points[0];
  // Hard links carry their shared content instead of coming out empty.
  EXPECT_EQ(ReadFile(root + "/file_hardlink1"), "Keramics\n");
  // Equal inode numbers show that the two names are one file; equal content alone would also pass
  // for two copies.
  struct stat a, b;
  ASSERT_EQ(stat((root + "/file_hardlink1").c_str(), &a), 0);
  ASSERT_EQ(stat((root + "/testdir1/testfile1").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // Absolute links keep the volume's own text.
  const std::map<std::string, std::string> tree = DescribeTree(root, {false, false});
  // The target is read as text and not followed, because it names a path outside the private
  // volumes folder.
  EXPECT_EQ(tree.at("file_symboliclink1"), "l -> /Volumes/hfsplus_test/testdir1/testfile1");
  EXPECT_EQ(tree.at("directory_symboliclink1"), "l -> /Volumes/hfsplus_test/testdir1");
  // Attribute and resource-fork streams become attributes of their files.
  char value[64];
  // lgetxattr returns the length of the value, so the expected number is a byte count. A missing
  // attribute, or a value longer than the 64-byte buffer, gives -1 and fails.
  EXPECT_EQ(lgetxattr((root + "/testdir1/xattr1").c_str(), "user.myxattr1", value, sizeof value),
            25);
  EXPECT_EQ(lgetxattr((root + "/testdir1/resourcefork1").c_str(), "user.com.apple.ResourceFork",
                      value, sizeof value),
            17);
  // The stream must not also remain as a file beside its owner.
  EXPECT_FALSE(Exists(root + "/testdir1/large_xattr:mylargexattr"));
  EXPECT_EQ(Hdiutil({"detach", root, "-quiet"}).status, 0);

  const std::vector<std::string> relative = AttachOrFail(TestData("dfvfs/hfsplus_zlib.dmg"), "");
  ASSERT_EQ(relative.size(), 1u);
  // A relative target stays relative, so it resolves inside the volume wherever that is mounted.
  EXPECT_EQ(DescribeTree(relative[0], {false, false}).at("a_link"),
            "l -> a_directory/another_file");
  EXPECT_EQ(Hdiutil({"detach", relative[0], "-quiet"}).status, 0);
}

// Covers the attribute namespaces with meaning to the Linux kernel or to privileged programs;
// "user." is left out because that is where mapped attributes belong.
bool InLinuxNamespace(const std::string& name) {
  for (const char* ns : {"trusted.", "security.", "system."})
    if (name.rfind(ns, 0) == 0) return true;
  return false;
}

// An NTFS volume in a UDIF image whose file payload.txt carries one named
// stream per row; 7-Zip offers named streams as attributes, as it does for
// HFS+. Only names the platform's files can carry become attributes (under
// "user."): a capability, an ACL, a trusted or a protected platform
// attribute is dropped.
TEST(HdiutilAttach, AppliesOnlyAttributesThePlatformsFilesCarry) {
  // cap_setuid=ep (revision 2), and an ACL giving user 1234 rwx.
  const std::string capability = std::string("\x01\x00\x00\x02\x80", 5) + std::string(15, '\0');
  // Packs one ACL entry of eight bytes: a two-byte tag, two bytes of permissions and a four-byte
  // id, in the host's byte order.
  auto entry = [](uint16_t tag, uint16_t perm, uint32_t id) {
    std::string bytes(8, '\0');
    std::memcpy(bytes.data(), &tag, 2);
    std::memcpy(bytes.data() + 2, &perm, 2);
    std::memcpy(bytes.data() + 4, &id, 4);
    return bytes;
  };
  // A four-byte header and five entries of eight bytes make 44 bytes: owner, named user 1234,
  // owning group, mask, others. Only the named user's entry uses its id; the others carry all
  // ones. The explicit length of 4 keeps the zero bytes that a plain C string would end at.
  const std::string acl = std::string("\x02\x00\x00\x00", 4) + entry(0x01, 6, ~0u) +
                          entry(0x02, 7, 1234) + entry(0x04, 4, ~0u) + entry(0x10, 7, ~0u) +
                          entry(0x20, 4, ~0u);
  struct Row {
    const char* stream;
    std::string value;
    const char* applied;  // the attribute on the file, or "" when dropped
  };
  // The first four rows must vanish and the last two must arrive under "user.". The com.apple pair
  // shows that the prefix alone does not decide.
  const Row rows[] = {
      {"security.capability", capability, ""},
      {"system.posix_acl_access", acl, ""},
      {"trusted.zarvek", "t", ""},
      {"com.apple.system.Security", "s", ""},
      {"com.apple.quarantine", "0081;00000000;Browser;", "user.com.apple.quarantine"},
      {"com.example.note", "n", "user.com.example.note"},
  };
  TempDir work;
  MakeDirs(work / "victim");
  WriteFile(work / "victim/keep", "k");
  // Taken before the attach, so the comparison at the end shows any change outside the volumes
  // folder.
  const auto victimBefore = DescribeTree(work / "victim", {true, true});
  WriteFile(work / "payload.txt", "payload\n");
  const std::string volume = work / "ntfs.vol";
  WriteFile(volume, std::string());
  // Grows the empty file to 8 MiB (8 << 20 is 8388608 bytes), since mkntfs formats the space it is
  // given and does not create the file.
  ASSERT_EQ(::truncate(volume.c_str(), 8 << 20), 0);
  ASSERT_EQ(RunTool("/usr/sbin/mkntfs", {"-q", "-F", "-f", "-L", "Streams", volume}).status, 0);
  ASSERT_EQ(RunTool("/usr/sbin/ntfscp", {"-q", volume, work / "payload.txt", "payload.txt"}).status,
            0);
  // Each row overwrites the same scratch file and copies it into a differently named stream of
  // payload.txt, so one file ends up carrying them all.
  for (const Row& row : rows) {
    WriteFile(work / "value", row.value);
    const ToolRun copy = RunTool("/usr/sbin/ntfscp",
                                 {"-q", "-N", row.stream, volume, work / "value", "payload.txt"});
    ASSERT_EQ(copy.status, 0) << row.stream << ": " << copy.err;
  }
  UdifOptions options;
  options.partitionName = "disk image (Apple_HFS : 1)";
  std::string error;
  ASSERT_TRUE(zarvek::testing::WriteUdif(volume, work / "streams.dmg", options, error)) << error;

  VolumesFolder volumes;
  const std::vector<std::string> points = AttachOrFail(work / "streams.dmg", "streams");
  ASSERT_EQ(points.size(), 1u);
  const std::string file = points[0] + "/payload.txt";
  EXPECT_EQ(ReadFile(file), "payload\n");
  for (const Row& row : rows) {
    // Dropped rows have no target name to look up; the exact list of names below covers them.
    if (!*row.applied) continue;
    std::string value(256, '\0');
    // The return value is the true length; the buffer is 256 bytes and has to be cut to it before
    // the comparison.
    const ssize_t size = lgetxattr(file.c_str(), row.applied, value.data(), value.size());
    ASSERT_GE(size, 0) << row.applied;
    EXPECT_EQ(value.substr(0, static_cast<size_t>(size)), row.value) << row.applied;
  }
  // The full list is compared, so a dropped attribute that turned up under an altered name would
  // fail too.
  EXPECT_EQ(XattrNames(file),
            (std::vector<std::string>{"user.com.apple.quarantine", "user.com.example.note"}));
  for (const auto& [path, line] : DescribeTree(points[0], {false, false}))
    for (const std::string& name : XattrNames(points[0] + "/" + path))
      EXPECT_FALSE(InLinuxNamespace(name)) << path << ": " << name;
  struct stat st;
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  // On a file with an ACL, the group bits of the mode show the mask. The mask of 7 above would
  // therefore set group write, 020, and trip this check.
  EXPECT_EQ(st.st_mode & 022, 0u) << "an ACL gave the group or others write access";
  EXPECT_EQ(DescribeTree(work / "victim", {true, true}), victimBefore);
  EXPECT_EQ(Hdiutil({"detach", points[0], "-quiet"}).status, 0);
  volumes.ExpectEmpty("streams");
}

// Images whose chunk tables declare more than they hold: one zero chunk of
// declared sectors after an empty volume. Nothing is written for them: the
// declared size is refused against the image's own size, or against the
// free space of a small file system (a 4 MiB tmpfs mounted in a private mount
// namespace as the volumes folder).
TEST(HdiutilAttach, RefusesImagesDeclaringMoreThanTheyMayWrite) {
  // Runs one row against each limit, and expects a refusal that names the limit, no output and an
  // untouched neighbouring folder.
  struct Row {
    const char* label;
    uint64_t declaredSectors;
    bool smallFileSystem;
    std::string refusal;  // after "hdiutil: attach failed - image declares "
  };
  // At 512 bytes a sector, 8388608 sectors are 4294967296 bytes, over the 67108864 allowed. The
  // second row's 65536 sectors are 33554432 bytes, under that allowance, so only the free space
  // can refuse it.
  const Row rows[] = {
      {"4 GiB of zeros in 1.4 KB", 8388608, false,
       "4294967296 bytes, more than the 67108864 allowed for an image of "},
      {"32 MiB of zeros, 4 MiB free", 65536, true, "33554432 bytes, more than the "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir work;
    MakeDirs(work / "victim");
    WriteFile(work / "victim/keep", "k");
    const auto victimBefore = DescribeTree(work / "victim", {true, true});
    WriteFile(work / "empty.vol", "");
    UdifOptions options;
    options.partitionName = "disk image";
    options.declaredZeroSectors = row.declaredSectors;
    std::string error;
    ASSERT_TRUE(zarvek::testing::WriteUdif(work / "empty.vol", work / "bomb.dmg", options, error))
        << error;
    // The refusal quotes the image's own size, which depends on the writer, so it is measured and
    // not written as a constant.
    const std::string imageBytes = std::to_string(ReadFile(work / "bomb.dmg").size());
    ToolRun run;
    VolumesFolder volumes;
    if (row.smallFileSystem) {
      // Tries a harmless command first, because creating a mount namespace needs rights that a
      // build machine may not grant. Skipping ends the test here, after the first row has already
      // run.
      if (RunTool("/usr/bin/unshare", {"-m", "/bin/true"}).status != 0)
        GTEST_SKIP() << "no private mount namespace here for the small file system";
      // The folder must exist before a file system can be mounted on it.
      MakeDirs(volumes.path());
      // The paths travel as arguments of the shell, $0 for the volumes folder, $1 for the tool and
      // $2 for the image, so none needs quoting inside the script. Mode 0700 matters because
      // attach refuses a volumes folder that others can write to. The mount disappears with the
      // namespace when the tool exits.
      run = RunTool("/usr/bin/unshare",
                    {"-m", "/bin/sh", "-c",
                     "mount -t tmpfs -o size=4m,mode=0700 zarvek-volumes \"$0\" && "
                     "exec \"$1\" attach -nobrowse -plist \"$2\"",
                     volumes.path(), ToolPath("hdiutil"), work / "bomb.dmg"});
    } else {
      run = Hdiutil({"attach", "-nobrowse", "-plist", work / "bomb.dmg"});
    }
    EXPECT_EQ(run.status, 1);
    const std::string prefix = "hdiutil: attach failed - image declares " + row.refusal;
    EXPECT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
    if (row.smallFileSystem) {
      // The number of free bytes is not predictable, so only the text on both sides of it is
      // checked.
      EXPECT_NE(run.err.find(" bytes free in " + volumes.path() + "\n"), std::string::npos)
          << run.err;
    } else {
      EXPECT_EQ(run.err, prefix + imageBytes + " bytes\n");
      volumes.ExpectEmpty(row.label);
    }
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(DescribeTree(work / "victim", {true, true}), victimBefore);
  }
}

// The first 4 KiB of a sparse image, the platform's growable "sprs" form:
// magic, version 3, 2048 sectors a band, 8192 sectors in all, the offset
// of the first band and the band table. The bands themselves are missing.
std::string SparseImageHeader() {
  std::string header(4096, '\0');
  // Writes big-endian, highest byte first: 2048 is 0x800 and becomes the bytes 00 00 08 00.
  auto put32 = [&header](size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) header[at + i] = static_cast<char>(value >> (24 - 8 * i));
  };
  header.replace(0, 4, "sprs");
  put32(0x04, 3);
  put32(0x08, 2048);
  put32(0x0c, 1);
  put32(0x10, 8192);
  put32(0x20, 8192);
  const uint32_t bands[] = {1, 2, 3, 4};
  // 8192 sectors at 2048 a band make four bands, so four table entries follow one another from
  // 0x40 to 0x4c.
  for (size_t i = 0; i < 4; ++i) put32(0x40 + 4 * i, bands[i]);
  return header;
}

// Each input fails for a different reason, and the expected message shows that it was refused for
// that reason and not by accident.
TEST(HdiutilAttach, RefusesImagesItCannotReadAndLeavesNothing) {
  TempDir work;
  WriteFile(work / "notes.txt", "Not a disk image.\n");
  // The j flag stores the file without its folder path; the archive is valid, so it is refused for
  // not being a disk image.
  ASSERT_EQ(RunTool("/usr/bin/zip", {"-qj", work / "package.zip", work / "notes.txt"}).status, 0);
  WriteFile(work / "sparse.sparseimage", SparseImageHeader());
  // A real image cut short: its trailer is gone.
  {
    TempDir source;
    MakeSampleBundle(source / "Zarvek.app");
    MakeImage(source.path(), work / "whole.dmg", UdifCompression::kZlib, "disk image (ISO9660 : 1)");
    const std::string whole = ReadFile(work / "whole.dmg");
    // The UDIF trailer is the last 512 bytes of an image, so cutting 700 removes all of it and 188
    // bytes before it.
    WriteFile(work / "cut.dmg", whole.substr(0, whole.size() - 700));
  }
  struct Case {
    std::string image;
    const char* message;
  };
  const Case cases[] = {
      {TestData("dmgwiz/input_aes256.dmg"), "Cannot open the file as [Dmg] archive"},
      {work / "sparse.sparseimage", "7-Zip: "},
      {work / "package.zip", "image not recognized"},
      {work / "cut.dmg", "attach failed"},
      {work / "missing.dmg", "No such file or directory"},
      {work.path(), "not a disk image file"},
  };
  for (const Case& c : cases) {
    VolumesFolder volumes;
    const ToolRun run = Hdiutil({"attach", "-nobrowse", "-plist", c.image});
    EXPECT_NE(run.status, 0) << c.image;
    EXPECT_EQ(run.err.rfind("hdiutil: attach failed - ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // A caller that ignored the exit status must still find no mount point to use.
    EXPECT_EQ(run.out.find("mount-point"), std::string::npos) << c.image;
    volumes.ExpectEmpty(c.image);
  }
}

// Keeps a real mount alive while wrong paths are tried, so the refusals are seen beside a volume
// that detach would accept.
TEST(HdiutilDetach, RemovesOnlyFoldersThatAttachMade) {
  VolumesFolder volumes;
  TempDir source, work;
  MakeSampleBundle(source / "Zarvek.app");
  MakeImage(source.path(), work / "Zarvek.dmg", UdifCompression::kZlib, "disk image (ISO9660 : 1)");
  const std::vector<std::string> points = AttachOrFail(work / "Zarvek.dmg", "attach");
  ASSERT_EQ(points.size(), 1u);
  const std::string genuine = points[0];

  // Made after the attach, so this folder sits next to a genuine volume and differs from it only
  // in having no record.
  MakeDirs(volumes.path() + "/Made By Hand");
  WriteFile(volumes.path() + "/Made By Hand/keep", "k");
  MakeDirs(work / "elsewhere");
  WriteFile(work / "elsewhere/keep", "k");
  const std::string cases[] = {
      volumes.path() + "/Made By Hand",  // in the volumes folder, no record
      work / "elsewhere",                // anywhere else
      volumes.path(),                    // the volumes folder itself
      volumes.path() + "/.attached",     // its records
      genuine + "/Zarvek.app",           // inside a volume
      "/",
  };
  for (const std::string& path : cases) {
    // The quiet flag must not silence a refusal: the error text is still expected below.
    const ToolRun run = Hdiutil({"detach", path, "-quiet"});
    EXPECT_NE(run.status, 0) << path;
    EXPECT_EQ(run.err.rfind("hdiutil: detach failed - ", 0), 0u) << run.err;
    EXPECT_TRUE(Exists(path)) << path;
  }
  // Existing paths alone would not show that a folder was emptied, so a file inside each is
  // checked as well.
  EXPECT_TRUE(Exists(volumes.path() + "/Made By Hand/keep"));
  EXPECT_TRUE(Exists(work / "elsewhere/keep"));
  EXPECT_TRUE(Exists(genuine + "/Zarvek.app/Contents/Info.plist"));
  EXPECT_NE(Hdiutil({"detach", work / "missing"}).status, 0);

  // A folder put in place of a detached volume is not the volume.
  ASSERT_EQ(Hdiutil({"detach", genuine}).status, 0);
  // Same path as the volume just detached. Detach has to refuse it because the record went with
  // the volume, so a matching name is not enough.
  MakeDirs(genuine);
  WriteFile(genuine + "/keep", "k");
  EXPECT_NE(Hdiutil({"detach", genuine}).status, 0);
  EXPECT_TRUE(Exists(genuine + "/keep"));
}

// One folder is reached through a symbolic link and the other is writable by everyone; attach must
// refuse both before it writes anything.
TEST(HdiutilAttach, RefusesAVolumesFolderOthersCouldChange) {
  TempDir dir;
  MakeDirs(dir / "real");
  // Gives the link's target strict permissions, so the link itself is the only thing left to
  // object to.
  chmod((dir / "real").c_str(), 0700);
  MakeLink(dir / "real", dir / "link");
  MakeDirs(dir / "open");
  // Set with chmod because the mode given when a folder is created is narrowed by the umask, which
  // would normally remove the write bits this case needs.
  chmod((dir / "open").c_str(), 0777);
  for (const std::string& folder : {dir / "link", dir / "open"}) {
    // Sets the variable directly, because VolumesFolder would choose a path of its own; it is
    // unset by hand after the loop.
    setenv("ZARVEK_VOLUMES_DIR", folder.c_str(), 1);
    const ToolRun run = Hdiutil({"attach", "-nobrowse", "-plist", TestData("keramics/hfsplus_zlib.dmg")});
    EXPECT_NE(run.status, 0) << folder;
    EXPECT_NE(run.err.find("unsafe volumes folder"), std::string::npos) << run.err;
  }
  unsetenv("ZARVEK_VOLUMES_DIR");
  // Shows that nothing was written through the link into the real folder.
  EXPECT_TRUE(Names(dir / "real").empty());
}

TEST(HdiutilCommandLine, HelpAndUsageErrors) {
  const ToolRun help = Hdiutil({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: hdiutil", 0), 0u);
  // In turn: no arguments, an unknown command, each command without its operand, and an unknown
  // option. The first element spells out its type because the compiler cannot deduce one from
  // nested braces alone.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"burn", "x.dmg"}, {"attach"}, {"detach"},
        {"attach", "-bogus", "x.dmg"}}) {
    const ToolRun run = Hdiutil(args);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.err.rfind("hdiutil: ", 0), 0u) << run.err;
  }
}

}  // namespace
}  // namespace zarvek::tools::testing
