// ditto: ZIP extraction (real archives made with zip -y, crafted hostile
// and odd archives, the hostile and damaged archives of the test data) and
// tree copies.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "crafted_zip.h"
#include "tool_test_support.h"
#include "zip_layout_check.h"

namespace zarvek::tools::testing {
namespace {

ToolRun Ditto(const std::vector<std::string>& args) { return RunTool(ToolPath("ditto"), args); }

// Zips `folder`'s contents the way makers do: links stored as links.
void ZipFolder(const std::string& folder, const std::string& zipPath) {
  const ToolRun run = RunTool("/bin/sh", {"-c", "cd \"$0\" && /usr/bin/zip -qry \"$1\" .",
                                      folder, zipPath});
  ASSERT_EQ(run.status, 0) << run.err;
}

// A work folder for one hostile archive: the archive, the destination and a
// "victim" folder beside it holding what an escape would reach (a home
// folder's key, a file to overwrite). `destDepth` puts the destination that
// many folders further down, so that a fixture climbing a fixed number of
// ".." steps lands inside the work folder rather than somewhere on the host.
struct HostileWork {
  explicit HostileWork(int destDepth = 0) {
    WriteFile(dir / "victim/precious.txt", "precious\n");
    WriteFile(dir / "victim/.ssh/id_ed25519", "secret\n", 0600);
    dest = dir.path();
    for (int i = 0; i < destDepth; ++i) dest += "/up";
    dest += "/dest";
    MakeDirs(dest);
  }
  std::string Victim() const { return dir / "victim"; }
  std::map<std::string, std::string> Snapshot() const {
    return DescribeTree(dir.path(), {false, false});
  }

  TempDir dir;
  std::string archive = dir / "archive.zip";
  std::string dest;
};

// Runs ditto on `archive` in `work` and expects the refusal `reason`
// (exactly, as "ditto: <reason>"), exit status 1, an empty destination and
// the whole work folder as it was before (nothing written beside the
// destination, the victim untouched).
void ExpectRefused(const HostileWork& work, const std::string& archive, const std::string& reason,
                   const std::string& label) {
  ASSERT_TRUE(Exists(archive)) << label << ": the input is missing";
  const std::map<std::string, std::string> before = work.Snapshot();
  const std::map<std::string, std::string> victim = DescribeTree(work.Victim(), {false, false});
  const ToolRun run = Ditto({"-x", "-k", archive, work.dest});
  EXPECT_EQ(run.status, 1) << label;
  EXPECT_EQ(run.err, "ditto: " + reason + "\n") << label;
  EXPECT_EQ(DescribeTree(work.Victim(), {false, false}), victim) << label << ": the victim changed";
  const std::vector<std::string> left = Names(work.dest);
  EXPECT_TRUE(left.empty()) << label << " left " << (left.empty() ? "" : left.front());
  // Debris deeper than PATH_MAX cannot be described by path: the whole
  // folder is compared when the destination is empty.
  if (left.empty()) {
    EXPECT_EQ(work.Snapshot(), before) << label;
  }
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Folder names `first` to `last` joined with "/", each 250 bytes long, so
// that seventeen of them make a path longer than PATH_MAX.
std::string LongNames(int first, int last) {
  std::string path;
  for (int i = first; i <= last; ++i) {
    if (!path.empty()) path += '/';
    path += std::string(250, static_cast<char>('a' + i % 26));
  }
  return path;
}
constexpr int kDeepLevels = 17;

// ditto's refusal of one entry of an archive, after "ditto: ".
std::string Refusal(const std::string& entry, const std::string& why) {
  return "refusing archive: entry \"" + entry + "\" " + why;
}
const std::string kClimbsOut =
    "would land outside the destination (path climbs out with \"..\")";
const std::string kNotZip = "not a ZIP archive (end of central directory record not found)";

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
    const char* reason;  // "%v" stands for the victim folder's path
  };
  const Case cases[] = {
      {"absolute target", {{"etc", "%v"}},
       "refusing archive: entry \"etc\" is a symbolic link whose target \"%v\" leaves the "
       "destination"},
      {"climbs out", {{"a/up", "../../victim"}},
       "refusing archive: entry \"a/up\" is a symbolic link whose target \"../../victim\" "
       "leaves the destination"},
      {"climbs out past a real folder", {{"a/b/up", "../c/../../../victim"}},
       "refusing archive: entry \"a/b/up\" is a symbolic link whose target "
       "\"../c/../../../victim\" leaves the destination"},
      // Each link alone stays inside when read as text; together they leave:
      // "b" is the archive root, so "b/.." is its parent.
      {"chained links", {{"d1/d2/b", "../.."}, {"d1/d2/c", "b/../victim"}},
       "refusing archive: entry \"d1/d2/c\" is a symbolic link that leads outside the "
       "destination"},
  };
  for (const Case& c : cases) {
    HostileWork work;
    TempDir source;
    auto withVictim = [&](std::string text) {
      const size_t at = text.find("%v");
      return at == std::string::npos ? text : text.replace(at, 2, work.Victim());
    };
    WriteFile(source / "ok.txt", "ok");
    for (const Link& link : c.links) {
      const std::string path = source / link.path;
      MakeDirs(path.substr(0, path.find_last_of('/')));
      MakeLink(withVictim(link.target), path);
    }
    ZipFolder(source.path(), work.archive);
    ExpectRefused(work, work.archive, withVictim(c.reason), c.label);
  }
}

TEST(DittoExtract, RefusesCraftedEscapes) {
  struct Case {
    const char* label;
    // Writes the archive; returns the refusal expected.
    std::function<std::string(const HostileWork& work)> make;
  };
  // Forty steps up, deeper than any real folder, then down into the victim.
  auto farUp = [](const HostileWork& work) { return Repeat("../", 40) + work.Victim().substr(1); };
  auto backslashed = [](std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
  };
  const CraftedEntry good = {"good.txt", AE_IFREG, "this is a good one\n"};
  auto linkLeaves = [](const std::string& entry, const std::string& target) {
    return Refusal(entry, "is a symbolic link whose target \"" + target +
                              "\" leaves the destination");
  };
  const std::vector<Case> cases = {
      {"absolute name",
       [&](const HostileWork& w) {
         const std::string name = w.Victim() + "/evil";
         WriteCraftedArchive(w.archive, {{"ok.txt", AE_IFREG, "ok"}, {name, AE_IFREG, "x"}});
         return Refusal(name, "would land outside the destination (absolute path)");
       }},
      {"dot-dot name",
       [&](const HostileWork& w) {
         WriteCraftedArchive(w.archive, {{"ok.txt", AE_IFREG, "ok"},
                                         {"a/../../victim/evil", AE_IFREG, "x"}});
         return Refusal("a/../../victim/evil", kClimbsOut);
       }},
      {"backslash traversal",
       [&](const HostileWork& w) {
         // libarchive reads "\\" in a ZIP entry's name as a separator.
         WriteCraftedArchive(w.archive, {{"..\\victim\\evil", AE_IFREG, "x"}});
         return Refusal("../victim/evil", kClimbsOut);
       }},
      {"drive letter",
       [&](const HostileWork& w) {
         WriteCraftedArchive(w.archive, {{"C:/evil", AE_IFREG, "x"}});
         return Refusal("C:/evil", "would land outside the destination (drive-letter path)");
       }},
      {"write through an inside link",
       [&](const HostileWork& w) {
         WriteCraftedArchive(w.archive, {{"sub/", AE_IFDIR, ""}, {"l", AE_IFLNK, "sub"},
                                         {"l/evil", AE_IFREG, "x"}});
         return Refusal("l/evil", "would be written through the symbolic link \"l\"");
       }},
      {"write through an outside link",
       [&](const HostileWork& w) {
         WriteCraftedArchive(w.archive, {{"l", AE_IFLNK, w.Victim()}, {"l/evil", AE_IFREG, "x"}});
         return linkLeaves("l", w.Victim());
       }},
      {"link then same-named file",
       [&](const HostileWork& w) {
         WriteCraftedArchive(w.archive, {{"f", AE_IFLNK, "../victim/precious.txt"},
                                         {"f", AE_IFREG, "x"}});
         return linkLeaves("f", "../victim/precious.txt");
       }},
      {"device node",
       [&](const HostileWork& w) {
         WriteCraftedArchive(w.archive, {{"dev", AE_IFCHR, ""}});
         return Refusal("dev", "is neither a file, a folder nor a symbolic link");
       }},
      // The well-known shapes: a good file, then one that climbs out far.
      {"zip slip",
       [&](const HostileWork& w) {
         const std::string name = farUp(w) + "/evil.txt";
         WriteCraftedArchive(w.archive, {good, {name, AE_IFREG, "this is an evil one"}});
         return Refusal(name, kClimbsOut);
       }},
      {"zip slip, tar",
       [&](const HostileWork& w) {
         WriteCraftedArchive(w.archive, {good, {farUp(w) + "/evil.txt", AE_IFREG, "evil"}},
                             CraftedForm::kTar);
         return kNotZip;
       }},
      {"zip slip with backslashes, made on Windows",
       [&](const HostileWork& w) {
         // Readers take "\" for a separator in an archive made on Windows.
         const std::string name = farUp(w) + "/evil.txt";
         WriteCraftedArchive(w.archive, {good, {backslashed(name), AE_IFREG, "evil"}},
                             CraftedForm::kWindowsZip);
         return Refusal(name, kClimbsOut);
       }},
      {"zip slip with backslashes, tar",
       [&](const HostileWork& w) {
         WriteCraftedArchive(w.archive,
                             {good, {backslashed(farUp(w) + "/evil.txt"), AE_IFREG, "evil"}},
                             CraftedForm::kTar);
         return kNotZip;
       }},
      {"dot-dot after a folder the archive never makes",
       [&](const HostileWork& w) {
         const std::string name = "unexisting/" + farUp(w) + "/evil";
         WriteCraftedArchive(w.archive, {{name, AE_IFREG, "x"}});
         return Refusal(name, kClimbsOut);
       }},
      {"link to an absolute file then a same-named file",
       [&](const HostileWork& w) {
         const std::string target = w.Victim() + "/precious.txt";
         WriteCraftedArchive(w.archive, {{"link-file", AE_IFLNK, target},
                                         {"link-file", AE_IFREG, "x"}});
         return linkLeaves("link-file", target);
       }},
  };
  for (const Case& c : cases) {
    HostileWork work;
    const std::string reason = c.make(work);
    ExpectRefused(work, work.archive, reason, c.label);
  }
}

// Attacks on extraction past PATH_MAX, through overlapping entries and by
// size: each row is its own crafted archive and the refusal it must meet.
TEST(DittoExtract, RefusesEscapesPastPathMaxAndBombs) {
  struct Case {
    const char* label;
    std::function<std::string(const HostileWork& work)> make;
  };
  const std::vector<Case> cases = {
      // Every link stays inside when read as text. Resolved, "Zarvek.app"
      // leads two hops down to "out", whose "up" is the root, so "up/.."
      // is the destination's parent: the victim would be the application.
      {"links that combine past PATH_MAX into one leading outside",
       [](const HostileWork& w) {
         const std::string deep = LongNames(1, kDeepLevels);
         WriteCraftedArchive(
             w.archive,
             {{"Zarvek.app", AE_IFLNK, LongNames(1, 8) + "/hop"},
              {LongNames(1, 8) + "/hop", AE_IFLNK, LongNames(9, kDeepLevels) + "/out"},
              {deep + "/up", AE_IFLNK, Repeat("../", kDeepLevels - 1) + ".."},
              {deep + "/out", AE_IFLNK, "up/../victim"}});
         return std::string("refusing archive: entry \"Zarvek.app\" is a symbolic link that "
                            "leads outside the destination");
       }},
      // The refusal comes after a tree deeper than PATH_MAX was staged.
      {"refused after staging a tree deeper than PATH_MAX",
       [](const HostileWork& w) {
         WriteCraftedArchive(w.archive, {{LongNames(1, kDeepLevels + 2) + "/file", AE_IFREG, "x"},
                                         {"../escape", AE_IFREG, "x"}});
         return Refusal("../escape", kClimbsOut);
       }},
      // "b"'s local header and data are the stored data of "a".
      {"an entry inside another entry's data",
       [](const HostileWork& w) {
         ZipBytes zip;
         const ZipBytes::Entry inner = ZipBytes::StoredEntry("b", "bbbb");
         const std::string innerRecord = ZipBytes::LocalRecord(inner, "bbbb");
         const ZipBytes::Entry outer = ZipBytes::StoredEntry("a", innerRecord);
         zip.AddCentral(outer, zip.AddLocal(outer, innerRecord));
         zip.AddCentral(inner, 30 + 1);
         zip.WriteTo(w.archive);
         return std::string("refusing archive: entry \"b\" overlaps entry \"a\" in the archive");
       }},
      // A thousand entries share one local header and its 1 MiB stream.
      {"entries sharing one compressed stream",
       [](const HostileWork& w) {
         ZipBytes zip;
         std::string packed;
         const ZipBytes::Entry x = ZipBytes::DeflatedEntry("x", std::string(1 << 20, '\0'), packed);
         const uint64_t offset = zip.AddLocal(x, packed);
         for (int i = 0; i < 1000; ++i) zip.AddCentral(x, offset);
         zip.WriteTo(w.archive);
         return std::string("refusing archive: entry \"x\" overlaps entry \"x\" in the archive");
       }},
      {"more entries than the limit",
       [](const HostileWork& w) {
         ZipBytes zip;
         for (int i = 0; i <= 100000; ++i) zip.AddStored("f" + std::to_string(i), "");
         zip.WriteTo(w.archive, true);
         return std::string("refusing archive: it holds 100001 entries; the limit is 100000");
       }},
      {"declared sizes above the limit",
       [](const HostileWork& w) {
         ZipBytes zip;
         zip.AddDeflated("a", "a", 0xc0000000);
         zip.AddDeflated("b", "b", 0xc0000000);
         zip.WriteTo(w.archive);
         return std::string("refusing archive: it expands to 6442450944 bytes; the limit is "
                            "4294967296 bytes (4 GiB)");
       }},
      // Declared sizes may lie: 8 MiB of zeros declared as 1000 bytes.
      {"an entry expanding past its declared size",
       [](const HostileWork& w) {
         ZipBytes zip;
         zip.AddStored("small", "small");
         zip.AddDeflated("big", std::string(8 << 20, '\0'), 1000);
         zip.WriteTo(w.archive);
         return std::string("refusing archive: entry \"big\" expands past its declared size of "
                            "1000 bytes");
       }},
      // A ZIP64 end record that lists fewer entries than its directory holds.
      {"ZIP64 end record disagreeing with the directory",
       [](const HostileWork& w) {
         ZipBytes zip;
         zip.AddStored("a.txt", "a");
         zip.AddStored("b.txt", "b");
         zip.WriteTo(w.archive, true, 1);
         return std::string("damaged ZIP archive (the central directory holds more entries "
                            "than the 1 its end record lists)");
       }},
  };
  for (const Case& c : cases) {
    HostileWork work;
    const std::string reason = c.make(work);
    ExpectRefused(work, work.archive, reason, c.label);
  }
}

// The free space is checked before anything is written: a small file
// system of its own (a tmpfs in a private mount namespace) holds the
// destination.
TEST(DittoExtract, RefusesAnArchiveLargerThanTheFreeSpace) {
  TempDir work;
  ZipBytes zip;
  zip.AddDeflated("big", std::string(16 << 20, '\0'));
  zip.WriteTo(work / "archive.zip");
  MakeDirs(work / "small");
  const std::string script =
      "mount -t tmpfs -o size=1m zarvek-ditto-test \"$0\" || exit 99\n"
      "mkdir \"$0/dest\" && \"$1\" -x -k \"$2\" \"$0/dest\"\n"
      "echo \"status $?\"; ls -A \"$0/dest\"\n";
  const ToolRun run = RunTool("/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/sh",
                                                   "-c", script, work / "small",
                                                   ToolPath("ditto"), work / "archive.zip"});
  if (run.status != 0) GTEST_SKIP() << "cannot mount a small file system here: " << run.err;
  EXPECT_EQ(run.out, "status 1\n");  // and nothing listed in the destination
  const std::string prefix = "ditto: refusing archive: it expands to 16777216 bytes, but only ";
  const std::string suffix = " bytes are free in " + work / "small/dest" + "\n";
  EXPECT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
  ASSERT_GT(run.err.size(), prefix.size() + suffix.size()) << run.err;
  EXPECT_EQ(run.err.substr(run.err.size() - suffix.size()), suffix) << run.err;
  const long long free = std::stoll(run.err.substr(prefix.size()));
  EXPECT_GT(free, 0);
  EXPECT_LE(free, 1 << 20);
  EXPECT_TRUE(Names(work / "small").empty());
}

// Writes to `path` a ZIP of `padding` stored bytes and one deflated byte
// whose declared size brings the archive's declared total to `total(size)`,
// `size` being the archive's own (sizes are fixed-width fields: what they
// declare does not change it). Returns the size.
uint64_t WriteZipDeclaring(const std::string& path, size_t padding,
                           const std::function<uint64_t(uint64_t size)>& total) {
  const auto build = [padding](uint64_t declared) {
    ZipBytes zip;
    zip.AddStored("padding", std::string(padding, 'p'));
    zip.AddDeflated("declared", "d", static_cast<int64_t>(declared));
    return zip.Finish();
  };
  const uint64_t size = build(0).size();
  WriteFile(path, build(total(size) - padding));
  return size;
}

// ditto's layout check run directly on the file at `path`.
bool CheckLayout(const std::string& path, ZipContents& contents, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path;
    return false;
  }
  const bool passed = CheckZipLayoutOfFile(fd, contents, error);
  close(fd);
  return passed;
}

// The declared total may be up to 100 times the archive's own size, and
// 64 MiB whatever the ratio. The check reads declared sizes only: a passing
// archive here holds one real byte, so only the check's verdict is asserted
// for it; a refused one is refused by ditto before anything is written.
TEST(DittoExtract, RefusesDeclaredSizesPastTheRatioAboveTheFloor) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    const char* label;
    size_t padding;
    std::function<uint64_t(uint64_t size)> total;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"exactly 100 times, above the floor", 700000, [](uint64_t s) { return 100 * s; }, false},
      {"one byte past 100 times", 700000, [](uint64_t s) { return 100 * s + 1; }, true},
      {"a few hundred bytes declaring 60 MiB", 200, [](uint64_t) { return 60 * kMiB; }, false},
      {"exactly the floor", 0, [](uint64_t) { return 64 * kMiB; }, false},
      {"one byte past the floor", 0, [](uint64_t) { return 64 * kMiB + 1; }, true},
  };
  for (const Case& c : cases) {
    HostileWork work;
    const uint64_t size = WriteZipDeclaring(work.archive, c.padding, c.total);
    ASSERT_EQ(ReadFile(work.archive).size(), size) << c.label;
    const uint64_t total = c.total(size);
    const std::string refusal = "refusing archive: it declares " + std::to_string(total) +
                                " bytes expanded, more than 100 times the archive's " +
                                std::to_string(size) + " bytes";
    ZipContents contents;
    std::string error;
    EXPECT_EQ(CheckLayout(work.archive, contents, error), !c.refused) << c.label << ": " << error;
    if (c.refused) {
      EXPECT_EQ(error, refusal) << c.label;
      ExpectRefused(work, work.archive, refusal, c.label);
    } else {
      EXPECT_EQ(contents.expandedSize, total) << c.label;
      EXPECT_EQ(contents.entryCount, 2u) << c.label;
    }
  }
}

// An archive that truly expands past 100 times its size, but stays under
// the floor, extracts whole.
TEST(DittoExtract, ExtractsADenseArchiveUnderTheFloor) {
  TempDir work;
  const std::string zeros(2 << 20, '\0');
  ZipBytes zip;
  zip.AddDeflated("zeros.bin", zeros);
  zip.WriteTo(work / "archive.zip");
  ASSERT_GT(zeros.size(), 100 * ReadFile(work / "archive.zip").size());
  const ToolRun run = Ditto({"-x", "-k", work / "archive.zip", work / "dest"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(work / "dest/zeros.bin"), zeros);
}

// Paths longer than PATH_MAX are checked, not refused: links inside a tree
// that deep resolve like any other.
TEST(DittoExtract, ExtractsATreeDeeperThanPathMax) {
  TempDir work;
  const std::string deep = LongNames(1, kDeepLevels);
  WriteCraftedArchive(work / "archive.zip",
                      {{"top.txt", AE_IFREG, "top\n"},
                       {"Zarvek.app", AE_IFLNK, LongNames(1, 8) + "/hop"},
                       {LongNames(1, 8) + "/hop", AE_IFLNK, LongNames(9, kDeepLevels) + "/in"},
                       {deep + "/up", AE_IFLNK, Repeat("../", kDeepLevels - 1) + ".."},
                       {deep + "/in", AE_IFLNK, "up/top.txt"},
                       {deep + "/bottom.txt", AE_IFREG, "bottom\n"}});
  const ToolRun run = Ditto({"-x", "-k", work / "archive.zip", work / "dest"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Names(work / "dest"),
            (std::vector<std::string>{"Zarvek.app", LongNames(1, 1), "top.txt"}));
  EXPECT_EQ(ReadFile(work / "dest/Zarvek.app"), "top\n");
  // The bottom file, reached in two steps shorter than PATH_MAX; moving the
  // lower half up also lets the temporary folder be removed by path.
  if (Exists(work / "dest/" + LongNames(1, 8))) {
    ASSERT_EQ(rename((work / "dest/" + LongNames(1, 8)).c_str(), (work / "half").c_str()), 0);
    EXPECT_EQ(ReadFile(work / "half/" + LongNames(9, kDeepLevels) + "/bottom.txt"), "bottom\n");
  }
}

// Hostile and damaged archives collected from other projects. Each must be
// refused as a whole for its own fault, leaving nothing in or beside the
// destination. The destination lies 41 folders down in the work folder, so
// the fixtures climbing forty ".." steps would land inside it.
TEST(DittoExtract, RefusesEveryHostileFixture) {
  struct Case {
    std::string archive;
    std::string reason;
  };
  const std::string climbs40 = Repeat("../", 40) + "home/evil.txt";
  const std::string outside = "would land outside the destination";
  auto damaged = [](const std::string& entry, const std::string& why) {
    return "damaged ZIP archive: entry \"" + entry + "\" " + why;
  };
  const std::string commentEnd = "damaged ZIP archive (comment length does not match the file end)";
  const std::string y = "yauzl/failure/";
  const std::string zip64Missing = "lacks the ZIP64 field its saturated sizes or offset call for";
  // yauzl's name rows change only the central directory's name, so the
  // local header disagrees with it.
  const std::vector<Case> cases = {
      {"zt-zip/zip-malicious-traversal.zip",
       Refusal(climbs40, kClimbsOut)},
      {"zt-zip/zip-malicious-traversal-root.zip",
       Refusal("someroot/" + climbs40, kClimbsOut)},
      {"zt-zip/zip-malicious-traversal-backslashes.zip",
       Refusal(climbs40, kClimbsOut)},
      {"zip2/aes_archive.zip", Refusal("secret_data_128", "is encrypted")},
      {"zip2/invalid_offset.zip", "damaged ZIP archive (central directory out of bounds)"},
      {"zip2/invalid_offset2.zip", "multi-disk ZIP archives are not supported"},
      {"zip2/comment_garbage.zip", commentEnd},
      {"zip2/misaligned_comment.zip", commentEnd},
      {"dfvfs/absolute_paths.zip", Refusal("/folder/syslog", outside + " (absolute path)")},
      {"dfvfs/mixed_paths.zip", Refusal("/folder/syslog", outside + " (absolute path)")},
      {y + "End of central directory record signature not found Either not a zip file or file "
           "is truncated.zip", kNotZip},
      {y + "End of central directory record signature not found Either not a zip file or file "
           "is truncated_1.zip", kNotZip},
      {y + "Invalid comment length Expected 1 Found 0 Are there extra bytes at the end of the "
           "file Or is the end of central dir signature PK in the com.zip", commentEnd},
      {y + "absolute path C xt.zip", damaged("C:/xt", "has a different name in its local header")},
      {y + "absolute path atxt.zip", damaged("/atxt", "has a different name in its local header")},
      {y + "compressed uncompressed size mismatch for stored file 2147483647 5.zip",
       damaged("a.txt", "has different sizes in its local header")},
      {y + "extra field length exceeds extra field buffer size.zip",
       "damaged ZIP archive: Extra data overflow: Need 12 bytes but only found 11 bytes"},
      {y + "file data overflows file bounds 63 2147483647 308.zip",
       damaged("a.txt", "has different sizes in its local header")},
      {y + "invalid central directory file header signature 0x1014b50.zip",
       "damaged ZIP archive (invalid central directory entry)"},
      {y + "invalid characters in fileName a txt.zip",
       damaged("a\\txt", "has a different name in its local header")},
      {y + "invalid code lengths set.zip",
       "cannot read entry \"index.js\": ZIP decompression failed (-3)"},
      {y + "invalid local file header signature 0x3034b50.zip",
       damaged("b.txt", "has no local header")},
      {y + "invalid relative path xt.zip",
       damaged("../xt", "has a different name in its local header")},
      {y + "invalid zip64 end of central directory record signature.zip",
       "invalid ZIP64 end of central directory record"},
      {y + "multi-disk zip files are not supported found disk number 1.zip",
       "multi-disk ZIP archives are not supported"},
      {y + "not enough bytes in the stream expected 2048576 got only 1000000.zip",
       damaged("zeros.bin", "has different sizes in its local header")},
      {y + "strong encryption is not supported.zip", Refusal("a.txt", "is encrypted")},
      {y + "too many bytes in the stream expected 82496 got at least 98304.zip",
       damaged("zeros.bin", "has different sizes in its local header")},
      {y + "too many length or distance symbols.zip",
       "cannot read entry \"index.js\": ZIP decompression failed (-3)"},
      {y + "unexpected EOF.zip", damaged("empty.txt", zip64Missing)},
      {y + "unsupported compression method 1.zip",
       damaged("b.txt", "has a different method in its local header")},
      {y + "zip64 extended information extra field does not include compressed size.zip",
       damaged("empty.txt", zip64Missing)},
      {y + "zip64 extended information extra field does not include relative header offset.zip",
       damaged("empty.txt", zip64Missing)},
      {y + "zip64 extended information extra field does not include uncompressed size.zip",
       damaged("empty.txt", zip64Missing)},
  };
  // Every fixture of the yauzl failure folder has its row.
  for (const std::string& name : Names(TestData("yauzl/failure"))) {
    EXPECT_TRUE(std::any_of(cases.begin(), cases.end(),
                            [&](const Case& c) { return c.archive == y + name; }))
        << name << " has no row";
  }
  // Absolute names the fixtures hold: they must not appear on the host.
  const std::vector<std::string> absolute = {"/folder", "/atxt"};
  for (const std::string& path : absolute) ASSERT_FALSE(Exists(path)) << path;
  for (const Case& c : cases) {
    HostileWork work(41);
    ExpectRefused(work, TestData(c.archive), c.reason, c.archive);
  }
  for (const std::string& path : absolute) EXPECT_FALSE(Exists(path)) << path;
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
  WriteCraftedArchive(work / "archive.zip", {{"test_dir/", AE_IFDIR, "", 0555},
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

// A bundle handed over as a folder may carry Linux's own attributes: an ACL
// granting another user write access, a file capability, trusted.* data.
// None of them may reach the copy; user attributes do.
TEST(DittoCopy, CopiesOnlyUserAttributes) {
  TempDir work;
  const std::string app = work / "src/Zarvek.app";
  MakeSampleBundle(app);
  const std::string binary = app + "/Contents/MacOS/Zarvek";
  ASSERT_EQ(lsetxattr(binary.c_str(), "user.com.example.tag", "t", 1, 0), 0);
  ASSERT_EQ(lsetxattr(binary.c_str(), "trusted.zarvek", "x", 1, 0), 0) << strerror(errno);
  // system.posix_acl_access: version 2, user::rw-, user:1234:rwx, group::r--, mask::rwx, other::r--
  const unsigned char acl[] = {2, 0, 0, 0,
                               1, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,
                               2, 0, 7, 0, 0xd2, 0x04, 0, 0,
                               4, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,
                               0x10, 0, 7, 0, 0xff, 0xff, 0xff, 0xff,
                               0x20, 0, 4, 0, 0xff, 0xff, 0xff, 0xff};
  if (lsetxattr(binary.c_str(), "system.posix_acl_access", acl, sizeof acl, 0) != 0)
    GTEST_SKIP() << "this file system takes no ACL: " << strerror(errno);

  const ToolRun run = Ditto({app, work / "Applications/Zarvek.app"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string copy = work / "Applications/Zarvek.app/Contents/MacOS/Zarvek";
  EXPECT_EQ(XattrNames(copy), std::vector<std::string>{"user.com.example.tag"});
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
  // The limits on archives are stated.
  EXPECT_NE(help.out.find("100000 entries"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("4 GiB"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("100 times the archive's own size"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("64 MiB"), std::string::npos) << help.out;
  TempDir work;
  const std::string never = work / "never";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "ditto: expected a source and a destination\n"},
      {{"-x", "a.zip", never}, "ditto: only ZIP archives (-x -k) can be extracted\n"},
      {{"-c", "-k", "src", never}, "ditto: creating archives (-c) is not supported\n"},
      {{"--bogus", "a", never}, "ditto: unknown option --bogus\n"},
      {{work / "missing", never}, "ditto: cannot read " + work / "missing" + ": "},
      {{"-x", "-k", work / "missing.zip", never},
       "ditto: cannot open " + work / "missing.zip" + ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Ditto(c.args);
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
  }
  EXPECT_EQ(Names(work.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace zarvek::tools::testing
