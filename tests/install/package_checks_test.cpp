/*
 * Pins down how a package is judged from its path, its first bytes and its size. The tables feed
 * plain strings to PackageExtension, ClassifyPackage and LooksLikeHtmlPage, while the
 * CheckPackageFile tests build real files and bundles in a temporary folder, because that function
 * looks at the disk. Its checks run in order: existence, then the size floor, then the HTML test.
 * Error texts are compared too, so a change of wording there has to be made here as well.
 */
#include "install/package_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "install_test_support.h"

namespace zarvek::installer {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(PackageExtension, Table) {
  struct Row {
    const char* path;
    const char* extension;
  };
  // The last dot of the last path component decides, and the result is in lower case:
  // "/tmp/Zarvek.tar.gz" gives "gz", while the dot in "/tmp/a.b/Zarvek" belongs to a folder. A dot
  // that opens the name starts no extension, so ".app" gives "" but ".hidden.zip" gives "zip".
  const Row rows[] = {
      {"/tmp/Zarvek.zip", "zip"},
      {"/tmp/Zarvek.ZIP", "zip"},
      {"/tmp/Zarvek.Dmg", "dmg"},
      {"/tmp/Zarvek.app", "app"},
      {"/tmp/a.b/Zarvek", ""},
      {"/tmp/Zarvek.tar.gz", "gz"},
      {"/tmp/.app", ""},
      {"/tmp/.hidden.zip", "zip"},
      {"/tmp/Zarvek.", ""},
      {"/tmp/.", ""},
      {"/tmp/..", ""},
      {"Zarvek.pkg", "pkg"},
      {"/tmp/dir.zip/", ""},
      {"", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(PackageExtension(row.path), row.extension) << row.path;
}

TEST(ClassifyPackage, Table) {
  struct Row {
    const char* path;
    PackageKind kind;
    const char* extension;
  };
  // The kind follows the end of the path without regard to case, so "Z.app.tar" is no bundle
  // although ".app" occurs in it.
  const Row rows[] = {
      {"/p/Z.zip", PackageKind::kZip, "zip"},
      {"/p/Z.ZIP", PackageKind::kZip, "zip"},
      {"/p/Z.dmg", PackageKind::kDiskImage, "dmg"},
      {"/p/Z.DMG", PackageKind::kDiskImage, "dmg"},
      {"/p/Z.app", PackageKind::kBundle, "app"},
      {"/p/Z.APP", PackageKind::kBundle, "app"},
      {"/p/.app", PackageKind::kBundle, ""},  // no extension, but ends with ".app"
      {"/p/Z.pkg", PackageKind::kUnsupported, "pkg"},
      {"/p/Zarvek", PackageKind::kUnsupported, ""},
      {"/p/Z.app.tar", PackageKind::kUnsupported, "tar"},
  };
  for (const Row& row : rows) {
    // The leftover value shows whether the output is written even when there is no extension: for
    // "/p/Zarvek" it must become empty, not stay "stale".
    std::string extension = "stale";
    EXPECT_EQ(ClassifyPackage(row.path, extension), row.kind) << row.path;
    EXPECT_EQ(extension, row.extension) << row.path;
  }
}

TEST(HtmlSniffing, Table) {
  struct Row {
    std::string head;
    bool html;
  };
  // Leading spaces, tabs, carriage returns and newlines are skipped before the match. The tag may
  // be all upper or all lower case, but not mixed, and "<html" needs no closing bracket, which
  // leaves room for attributes.
  const Row rows[] = {
      {"<!DOCTYPE html><html>", true},
      {"\n  <!DOCTYPE html>", true},
      {" \t\r\n<html>", true},
      {"<HTML><BODY>", true},
      {"<html", true},
      {"<!doctype html>", false},       // lower-case doctype is not sniffed
      {"\xEF\xBB\xBF<html>", false},    // a byte-order mark is not skipped
      {"<Html>", false},
      {"\f<html>", false},              // form feed is not white space here
      {"\v<html>", false},
      {"PK\x03\x04", false},
      {"", false},
      {"   \n\t", false},
      {"<?xml version=\"1.0\"?>", false},
  };
  for (const Row& row : rows) EXPECT_EQ(LooksLikeHtmlPage(row.head), row.html) << row.head;
}

TEST(CheckPackageFile, ExistenceSizeAndHtml) {
  TempDir dir;
  // The body sits exactly on the floor of 1048576 bytes and must pass; without its first byte it
  // is the 1048575 bytes of the "short.zip" row.
  const std::string body(kMinimumPackageBytes, 'z');
  struct Row {
    const char* name;
    std::string bytes;  // not written when the name starts with "missing"
    const char* error;  // empty: passes
  };
  // Size is checked before content: the 6-byte page is reported as too small, and a page has to
  // clear the floor before it is named as HTML.
  const Row rows[] = {
      {"missing.zip", "", "Package file not found."},
      {"empty.zip", "", "Downloaded package is too small (0 bytes)."},
      {"short.zip", body.substr(1), "Downloaded package is too small (1048575 bytes)."},
      {"exact.zip", body, ""},
      {"page.zip", "\n  <!DOCTYPE html>" + body, "Downloaded package is not a valid installer "
                                                  "file (server returned an HTML error page)."},
      {"small-page.zip", "<html>", "Downloaded package is too small (6 bytes)."},
      {"bom.zip", "\xEF\xBB\xBF<html>" + body, ""},
      {"lower.zip", "<!doctype html>" + body, ""},
      {"spaces-only.zip", std::string(100, ' ') + body, ""},
  };
  for (const Row& row : rows) {
    std::string path = dir / row.name;
    // With position 0, rfind can match just at the start of the name, so this is a prefix test.
    if (std::string(row.name).rfind("missing", 0) != 0) WriteFile(path, row.bytes);
    // A passing check has to leave the caller's error text as it was.
    std::string error = "untouched";
    EXPECT_EQ(CheckPackageFile(path, error), row.error[0] == '\0') << row.name;
    EXPECT_EQ(error, row.error[0] == '\0' ? "untouched" : row.error) << row.name;
  }
}

TEST(CheckPackageFile, BareBundleCountsItsContent) {
  TempDir dir;
  testing::BundleLayout small;
  testing::MakeBundle(dir / "Small.app", small);
  std::string error;
  EXPECT_FALSE(CheckPackageFile(dir / "Small.app", error));
  // The byte count depends on what the helper puts into the bundle, so just the start of the
  // message is compared.
  EXPECT_EQ(error.rfind("Downloaded package is too small (", 0), 0u) << error;

  testing::BundleLayout large;
  // The payload alone reaches the floor, whatever the bundle's other files add.
  large.payloadBytes = kMinimumPackageBytes;
  testing::MakeBundle(dir / "Large.app", large);
  error.clear();
  EXPECT_TRUE(CheckPackageFile(dir / "Large.app", error)) << error;
}

// Links are not followed: a bundle whose size lies behind a link to a large
// file or folder stays under the floor and is refused with the bytes of its
// own regular files.
TEST(CheckPackageFile, BareBundleDoesNotCountLinks) {
  namespace fs = std::filesystem;
  struct Row {
    const char* name;
    const char* link;    // below the bundle
    const char* target;  // "@" stands for the test's folder
    bool folderLink;
  };
  // A relative target is resolved from the folder that holds the link: three steps up from
  // Contents/Resources reach the test's folder, and two steps up from Contents.
  const Row rows[] = {
      {"file outside", "Contents/Resources/payload.bin", "@/outside/big.bin", false},
      {"relative file outside", "Contents/Resources/payload.bin", "../../../outside/big.bin",
       false},
      {"folder outside", "Contents/Frameworks", "@/outside", true},
      {"relative folder outside", "Contents/Frameworks", "../../outside", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string bundle = dir / "Zarvek.app";
    // Twice the floor, so counting through the link would let the bundle pass. The 100-byte
    // executable below is the bundle's one regular file and gives the number in the expected
    // error.
    WriteFile(dir / "outside/big.bin", std::string(2 * kMinimumPackageBytes, 'x'));
    WriteFile(bundle + "/Contents/MacOS/Zarvek", std::string(100, 'e'));
    std::string target = row.target;
    // Dropping the "@" keeps the slash after it, so "@/outside" becomes the test folder's path
    // plus "/outside".
    if (target[0] == '@') target = dir.path() + target.substr(1);
    const std::string link = bundle + "/" + row.link;
    fs::create_directories(fs::path(link).parent_path());
    if (row.folderLink) {
      fs::create_directory_symlink(target, link);
    } else {
      fs::create_symlink(target, link);
    }
    // The link leads to the large file (a check that its target is real).
    ASSERT_GE(fs::file_size(row.folderLink ? link + "/big.bin" : link), 2 * kMinimumPackageBytes);
    std::string error;
    EXPECT_FALSE(CheckPackageFile(bundle, error));
    EXPECT_EQ(error, "Downloaded package is too small (100 bytes).");
  }
}

}  // namespace
}  // namespace zarvek::installer
