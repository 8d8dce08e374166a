// ditto: ZIP extraction (real archives made with zip -y, crafted hostile
// and odd archives, the hostile and damaged archives of the test data) and
// tree copies.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tool_test_support.h"

namespace zarvek::tools::testing {
namespace {

ToolRun Ditto(const std::vector<std::string>& args) { return RunTool(ToolPath("ditto"), args); }

// Zips `folder`'s contents the way makers do: links stored as links.
void ZipFolder(const std::string& folder, const std::string& zipPath) {
  const ToolRun run = RunTool("/bin/sh", {"-c", "cd \"$0\" && /usr/bin/zip -qry \"$1\" .",
                                      folder, zipPath});
  ASSERT_EQ(run.status, 0) << run.err;
}

struct CraftedEntry {
  std::string name;
  mode_t type;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR
  std::string data;  // file content or link target
  mode_t perm = 0;   // 0: 0755 for folders, 0644 for the rest
};

// How a crafted archive is written: a ZIP as libarchive writes it on Unix;
// a ZIP whose central directory says it was made on Windows (MS-DOS
// attributes, so readers take "\" for a separator); a ZIP whose files are
// streamed (sizes and CRC in a data descriptor after the data); a pax tar.
enum class CraftedForm { kZip, kWindowsZip, kStreamedZip, kTar };

// Marks every central directory entry of the ZIP at `path` as a Unix
// character device (libarchive writes no device entries into a ZIP).
void MarkEntriesAsDevices(const std::string& path) {
  std::string bytes = ReadFile(path);
  for (size_t at = bytes.find("PK\x01\x02"); at != std::string::npos;
       at = bytes.find("PK\x01\x02", at + 4)) {
    bytes[at + 5] = 3;          // made on Unix
    bytes[at + 40] = '\xa4';   // high half of the external attributes:
    bytes[at + 41] = '\x21';   // S_IFCHR | 0644
  }
  WriteFile(path, bytes);
}

// Marks every central directory entry of the ZIP at `path` as made on
// MS-DOS/Windows with plain archive attributes.
void MarkEntriesMadeOnWindows(const std::string& path) {
  std::string bytes = ReadFile(path);
  for (size_t at = bytes.find("PK\x01\x02"); at != std::string::npos;
       at = bytes.find("PK\x01\x02", at + 4)) {
    bytes[at + 5] = 0;  // made on MS-DOS
    bytes.replace(at + 38, 4, std::string("\x20\0\0\0", 4));
  }
  WriteFile(path, bytes);
}

// Archives that zip(1) cannot make: names, modes and entry orders chosen
// freely.
void WriteCraftedArchive(const std::string& path, const std::vector<CraftedEntry>& entries,
                         CraftedForm form) {
  if (entries.size() == 1 && entries[0].type == AE_IFCHR) {
    WriteCraftedArchive(path, {{entries[0].name, AE_IFREG, ""}}, form);
    MarkEntriesAsDevices(path);
    return;
  }
  archive* a = archive_write_new();
  if (form == CraftedForm::kTar) {
    archive_write_set_format_pax_restricted(a);
  } else {
    archive_write_set_format_zip(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const CraftedEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm != 0 ? e.perm : e.type == AE_IFDIR ? 0755 : 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.data.c_str());
    // A streamed file's size is not known when its header is written.
    if (e.type == AE_IFREG && form != CraftedForm::kStreamedZip)
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, entry);
    if (e.type == AE_IFREG) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  if (form == CraftedForm::kWindowsZip) MarkEntriesMadeOnWindows(path);
}

void WriteCraftedZip(const std::string& path, const std::vector<CraftedEntry>& entries) {
  WriteCraftedArchive(path, entries, CraftedForm::kZip);
}

// After a refused archive: the tool failed with a message, the destination
// is empty, and the work folder holds nothing but the archive and the
// destination (so nothing was written beside it either).
void ExpectRefusedCleanly(const ToolRun& run, const TempDir& work, const std::string& label) {
  EXPECT_NE(run.status, 0) << label;
  EXPECT_NE(run.err.find("ditto: "), std::string::npos) << label << ": " << run.err;
  EXPECT_TRUE(Names(work / "dest").empty()) << label;
  for (const std::string& name : Names(work.path()))
    EXPECT_TRUE(name == "dest" || name == "archive.zip") << label << " left " << name;
}

TEST(DittoExtract, KeepsFrameworkLinksExecutableBitsAndTimes) {
  TempDir work;
  MakeSampleBundle(work / "src/Zarvek.app");
  ZipFolder(work / "src", work / "package.zip");
  const ToolRun run = Ditto({"-x", "-k", work / "package.zip", work / "out/extract_1"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(DescribeTree(work / "out/extract_1"), DescribeTree(work / "src"));
  EXPECT_EQ(ReadFile(work / "out/extract_1/Zarvek.app/Contents/Frameworks/Kit.framework/Kit"),
            "kit binary\n");
  // No staging folder is left beside the extracted bundle.
  EXPECT_EQ(Names(work / "out/extract_1"), std::vector<std::string>{"Zarvek.app"});
}

TEST(DittoExtract, ReplacesALinkInTheDestinationInsteadOfWritingThroughIt) {
  TempDir work;
  MakeDirs(work / "elsewhere");
  MakeDirs(work / "dest");
  MakeLink(work / "elsewhere", work / "dest/Zarvek.app");
  MakeSampleBundle(work / "src/Zarvek.app");
  ZipFolder(work / "src", work / "package.zip");
  const ToolRun run = Ditto({"-x", "-k", work / "package.zip", work / "dest"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Names(work / "elsewhere").empty());
  EXPECT_EQ(DescribeTree(work / "dest"), DescribeTree(work / "src"));
}

TEST(DittoExtract, RefusesLinkEscapesMadeWithZip) {
  struct Link {
    const char* path;  // below the archive root
    const char* target;
  };
  struct Case {
    const char* label;
    std::vector<Link> links;
    const char* named;  // the entry the error must name
  };
  const Case cases[] = {
      {"absolute target", {{"etc", "/etc"}}, "etc"},
      {"climbs out", {{"a/up", "../../outside"}}, "a/up"},
      {"climbs out past a real folder", {{"a/b/up", "../c/../../.."}}, "a/b/up"},
      // Each link alone stays inside when read as text; together they leave:
      // "b" is the archive root, so "b/.." is its parent.
      {"chained links", {{"d1/d2/b", "../.."}, {"d1/d2/c", "b/.."}}, "d1/d2/c"},
  };
  for (const Case& c : cases) {
    TempDir source, work;
    MakeDirs(work / "dest");
    WriteFile(source / "ok.txt", "ok");
    for (const Link& link : c.links) {
      const std::string path = source / link.path;
      MakeDirs(path.substr(0, path.find_last_of('/')));
      MakeLink(link.target, path);
    }
    ZipFolder(source.path(), work / "archive.zip");
    const ToolRun run = Ditto({"-x", "-k", work / "archive.zip", work / "dest"});
    EXPECT_NE(run.err.find(std::string("\"") + c.named + "\""), std::string::npos)
        << c.label << ": " << run.err;
    ExpectRefusedCleanly(run, work, c.label);
  }
}

TEST(DittoExtract, RefusesCraftedEscapes) {
  struct Case {
    const char* label;
    std::vector<CraftedEntry> entries;
    CraftedForm form = CraftedForm::kZip;
  };
  std::string deep;  // forty steps up, deeper than any real folder
  for (int i = 0; i < 40; ++i) deep += "../";
  std::string deepBackslash = deep;
  std::replace(deepBackslash.begin(), deepBackslash.end(), '/', '\\');
  const CraftedEntry good = {"good.txt", AE_IFREG, "this is a good one\n"};
  const std::vector<Case> cases = {
      {"absolute name", {{"ok.txt", AE_IFREG, "ok"}, {"/tmp/zarvek-ditto-evil", AE_IFREG, "x"}}},
      {"dot-dot name", {{"ok.txt", AE_IFREG, "ok"}, {"a/../../evil", AE_IFREG, "x"}}},
      {"backslash traversal", {{"..\\..\\evil", AE_IFREG, "x"}}},
      {"drive letter", {{"C:/evil", AE_IFREG, "x"}}},
      {"write through an inside link", {{"sub/", AE_IFDIR, ""}, {"l", AE_IFLNK, "sub"},
                                        {"l/evil", AE_IFREG, "x"}}},
      {"write through an outside link", {{"l", AE_IFLNK, "/tmp"}, {"l/evil", AE_IFREG, "x"}}},
      {"link then same-named file", {{"f", AE_IFLNK, "../outside"}, {"f", AE_IFREG, "x"}}},
      {"device node", {{"dev", AE_IFCHR, ""}}},
      // The well-known shapes: a good file, then one that climbs out far.
      {"zip slip", {good, {deep + "tmp/evil.txt", AE_IFREG, "this is an evil one"}}},
      {"zip slip, tar", {good, {deep + "tmp/evil.txt", AE_IFREG, "this is an evil one"}},
       CraftedForm::kTar},
      {"zip slip with backslashes, made on Windows",
       {good, {deepBackslash + "Temp\\evil.txt", AE_IFREG, "this is an evil one"}},
       CraftedForm::kWindowsZip},
      {"zip slip with backslashes, tar",
       {good, {deepBackslash + "Temp\\evil.txt", AE_IFREG, "this is an evil one"}},
       CraftedForm::kTar},
      {"dot-dot after a folder the archive never makes",
       {{"unexisting/../../../../../tmp/zarvek-ditto-evil", AE_IFREG, "x"}}},
      {"link to an absolute file then a same-named file",
       {{"link-file", AE_IFLNK, "/tmp/zarvek-ditto-evil"}, {"link-file", AE_IFREG, "x"}}},
  };
  for (const Case& c : cases) {
    TempDir work;
    MakeDirs(work / "dest");
    WriteCraftedArchive(work / "archive.zip", c.entries, c.form);
    const ToolRun run = Ditto({"-x", "-k", work / "archive.zip", work / "dest"});
    ExpectRefusedCleanly(run, work, c.label);
  }
  EXPECT_FALSE(Exists("/tmp/zarvek-ditto-evil"));
}

// Hostile and damaged archives collected from other projects. Each must be
// refused as a whole, leaving nothing in or beside the destination.
TEST(DittoExtract, RefusesEveryHostileFixture) {
  std::vector<std::string> archives = {
      "zt-zip/zip-malicious-traversal.zip",
      "zt-zip/zip-malicious-traversal-root.zip",
      "zt-zip/zip-malicious-traversal-backslashes.zip",
      "zip2/aes_archive.zip",
      "zip2/invalid_offset.zip",
      "zip2/invalid_offset2.zip",
      "zip2/comment_garbage.zip",
      "zip2/misaligned_comment.zip",
      "dfvfs/absolute_paths.zip",
      "dfvfs/mixed_paths.zip",
  };
  for (const std::string& name : Names(TestData("yauzl/failure")))
    archives.push_back("yauzl/failure/" + name);
  ASSERT_GT(archives.size(), 30u);
  const bool tmpEvilBefore = Exists("/tmp/evil.txt");
  for (const std::string& archive : archives) {
    TempDir work;
    MakeDirs(work / "dest");
    const ToolRun run = Ditto({"-x", "-k", TestData(archive), work / "dest"});
    ExpectRefusedCleanly(run, work, archive);
  }
  EXPECT_EQ(Exists("/tmp/evil.txt"), tmpEvilBefore);
}

TEST(DittoExtract, ExtractsBenignFixtures) {
  struct Case {
    const char* archive;
    const char* expectedPath;  // "" for an empty archive
  };
  const Case cases[] = {
      {"zip2/symlink.zip", "bar"},
      {"zip2/chinese.zip", "七个房间.txt"},
      {"zip2/zip64_magic_in_filename_1.zip", "PK\x06\x06"},
      {"zt-zip/umlauts.zip", "umlauts-o\xcc\x88" "a\xcc\x88" "s\xcc\x8c"},  // names in NFD
      {"zt-zip/duplicate.zip", "foo.txt"},
      {"zt-zip/backSlashTest.zip", "testDirectory/testfileInTestDirectory.txt"},
      {"yauzl/success/everything.zip", "a/b"},
      {"yauzl/success/zip64.zip", "test1.txt"},
      {"yauzl/success/empty.zip", ""},
  };
  for (const Case& c : cases) {
    TempDir work;
    const ToolRun run = Ditto({"-x", "-k", TestData(c.archive), work / "dest"});
    EXPECT_EQ(run.status, 0) << c.archive << ": " << run.err;
    if (*c.expectedPath) {
      EXPECT_TRUE(Exists(work / "dest/" + c.expectedPath)) << c.archive;
    } else {
      EXPECT_TRUE(Names(work / "dest").empty()) << c.archive;
    }
  }
}

TEST(DittoExtract, ReadOnlyFolderKeepsItsModeAndContents) {
  TempDir work;
  WriteCraftedZip(work / "archive.zip", {{"test_dir/", AE_IFDIR, "", 0555},
                                         {"test_dir/test_file", AE_IFREG, "read-only", 0444}});
  const ToolRun run = Ditto({"-x", "-k", work / "archive.zip", work / "dest"});
  ASSERT_EQ(run.status, 0) << run.err;
  struct stat st;
  ASSERT_EQ(stat((work / "dest/test_dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0555u);
  ASSERT_EQ(stat((work / "dest/test_dir/test_file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_EQ(ReadFile(work / "dest/test_dir/test_file"), "read-only");
}

// Files whose sizes follow their data, and a relative link beside its
// target in folders given as entries of their own.
TEST(DittoExtract, StreamedFilesAndRelativeLinks) {
  TempDir work;
  WriteCraftedArchive(work / "archive.zip",
                      {{"foo/", AE_IFDIR, ""},
                       {"foo/bar/", AE_IFDIR, ""},
                       {"foo/bar/symlink", AE_IFLNK, "target"},
                       {"foo/bar/target", AE_IFREG, "aim\n"},
                       {"fred", AE_IFREG, std::string(3000, 'f')}},
                      CraftedForm::kStreamedZip);
  // fred's local header (its name starts 30 bytes in) leaves the sizes to a
  // data descriptor: flag bit 3.
  const std::string bytes = ReadFile(work / "archive.zip");
  const size_t name = bytes.find("fred");
  ASSERT_NE(name, std::string::npos);
  ASSERT_GE(name, 30u);
  ASSERT_EQ(bytes.substr(name - 30, 4), "PK\x03\x04");
  ASSERT_NE(bytes[name - 30 + 6] & 0x08, 0);

  const ToolRun run = Ditto({"-x", "-k", work / "archive.zip", work / "dest"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(work / "dest/fred"), std::string(3000, 'f'));
  const std::map<std::string, std::string> tree = DescribeTree(work / "dest", {false, false});
  EXPECT_EQ(tree.at("foo/bar/symlink"), "l -> target");
  EXPECT_EQ(ReadFile(work / "dest/foo/bar/symlink"), "aim\n");
}

TEST(DittoCopy, KeepsModesLinksTimesAttributesAndHardLinks) {
  TempDir work;
  const std::string app = work / "src/Zarvek.app";
  MakeSampleBundle(app);
  const std::string binary = app + "/Contents/MacOS/Zarvek";
  ASSERT_EQ(lsetxattr(binary.c_str(), "user.com.apple.quarantine", "0081;x", 6, 0), 0);
  ASSERT_EQ(lsetxattr(binary.c_str(), "user.com.example.tag", "t", 1, 0), 0);
  ASSERT_EQ(link(binary.c_str(), (app + "/Contents/MacOS/Again").c_str()), 0);
  MakeDirs(app + "/Contents/Locked");
  WriteFile(app + "/Contents/Locked/data", "d", 0444);
  chmod((app + "/Contents/Locked").c_str(), 0555);
  SetMtime(app + "/Contents", 1500000000);

  const ToolRun run = Ditto({app, work / "Applications/Zarvek.app"});
  ASSERT_EQ(run.status, 0) << run.err;
  const TreeOptions everything{true, true};
  EXPECT_EQ(DescribeTree(work / "Applications/Zarvek.app", everything),
            DescribeTree(app, everything));
  struct stat a, b;
  ASSERT_EQ(stat((work / "Applications/Zarvek.app/Contents/MacOS/Zarvek").c_str(), &a), 0);
  ASSERT_EQ(stat((work / "Applications/Zarvek.app/Contents/MacOS/Again").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);

  const ToolRun noQuarantine = Ditto({"--noqtn", app, work / "copy2"});
  ASSERT_EQ(noQuarantine.status, 0) << noQuarantine.err;
  char value[16];
  EXPECT_LT(lgetxattr((work / "copy2/Contents/MacOS/Zarvek").c_str(),
                      "user.com.apple.quarantine", value, sizeof value), 0);
  EXPECT_EQ(lgetxattr((work / "copy2/Contents/MacOS/Zarvek").c_str(), "user.com.example.tag",
                      value, sizeof value), 1);
}

TEST(DittoCopy, ReplacesLinksInTheTargetInsteadOfWritingThroughThem) {
  TempDir work;
  WriteFile(work / "outside.txt", "precious");
  MakeDirs(work / "outside-folder");
  MakeDirs(work / "dst/Contents");
  MakeLink(work / "outside.txt", work / "dst/Contents/Info.plist");
  MakeLink(work / "outside-folder", work / "dst/Contents/MacOS");
  MakeSampleBundle(work / "src");
  const ToolRun run = Ditto({work / "src", work / "dst"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(work / "outside.txt"), "precious");
  EXPECT_TRUE(Names(work / "outside-folder").empty());
  EXPECT_EQ(DescribeTree(work / "dst"), DescribeTree(work / "src"));
}

TEST(DittoCommandLine, HelpAndUsageErrors) {
  const ToolRun help = Ditto({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: ditto", 0), 0u) << help.out;
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{}, "expected a source and a destination"},
      {{"-x", "a.zip", "dest"}, "only ZIP archives"},
      {{"-c", "-k", "src", "out.zip"}, "not supported"},
      {{"--bogus", "a", "b"}, "unknown option --bogus"},
      {{"/nonexistent/zarvek/source", "/tmp/zarvek-never"}, "/nonexistent/zarvek/source"},
      {{"-x", "-k", "/nonexistent/zarvek.zip", "/tmp/zarvek-never"}, "/nonexistent/zarvek.zip"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Ditto(c.args);
    EXPECT_NE(run.status, 0) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  EXPECT_FALSE(Exists("/tmp/zarvek-never"));
}

}  // namespace
}  // namespace zarvek::tools::testing
