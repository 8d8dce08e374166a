#include "install/bundle_swap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace zarvek::installer {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The renames of a file system without RENAME_EXCHANGE and RENAME_NOREPLACE
// (the test machine's file systems have both): calls with either flag are
// answered EINVAL, plain ones are made. Each call is recorded with the last
// component of each path.
class NoExchangeRenames {
 public:
  RenameCall Call() {
    return [this](const std::string& from, const std::string& to, unsigned int flags) {
      const char* kind = flags == RENAME_EXCHANGE    ? "exchange"
                         : flags == RENAME_NOREPLACE ? "noreplace"
                                                     : "rename";
      calls.push_back(std::string(kind) + " " + fs::path(from).filename().string() + " " +
                      fs::path(to).filename().string());
      if (flags != 0) {
        errno = EINVAL;
        return -1;
      }
      return ::rename(from.c_str(), to.c_str());
    };
  }
  std::vector<std::string> calls;
};

// A bundle folder whose one file says which copy it is.
void MakeCopy(const std::string& path, const std::string& which) {
  WriteFile(path + "/Contents/copy", which);
}

// Which copy a path holds: "old", "new", "" when absent, "?" otherwise.
std::string CopyAt(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return "";
  std::string which = ReadFile(path + "/Contents/copy");
  return which.empty() ? "?" : which;
}

TEST(SwapIntoPlace, PlainRenamesWithoutTheExchange) {
  struct Row {
    const char* name;
    bool target;                     // an old copy is installed
    bool freshVanished;              // the finished copy is gone before the swap
    bool displacedTaken;             // a non-empty folder already holds displaced
    std::vector<std::string> calls;
    std::string error;               // empty: succeeds
    const char* atTarget;            // CopyAt afterwards
    const char* atFresh;
    const char* atDisplaced;
  };
  const Row rows[] = {
      {"no installed copy: one rename", false, false, false,
       {"noreplace fresh Zarvek.app", "rename fresh Zarvek.app"}, "", "new", "", ""},
      {"installed copy moved aside, new one moved in", true, false, false,
       {"exchange fresh Zarvek.app", "rename Zarvek.app displaced",
        "rename fresh Zarvek.app"},
       "", "new", "", "old"},
      {"second rename fails: the old copy is put back", true, true, false,
       {"exchange fresh Zarvek.app", "rename Zarvek.app displaced", "rename fresh Zarvek.app",
        "rename displaced Zarvek.app"},
       std::strerror(ENOENT), "old", "", ""},
      {"first rename fails: nothing moves", true, false, true,
       {"exchange fresh Zarvek.app", "rename Zarvek.app displaced"}, std::strerror(ENOTEMPTY),
       "old", "new", "?"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string fresh = dir / "fresh";
    const std::string target = dir / "Zarvek.app";
    const std::string displaced = dir / "displaced";
    if (!row.freshVanished) MakeCopy(fresh, "new");
    if (row.target) MakeCopy(target, "old");
    if (row.displacedTaken) WriteFile(displaced + "/other", "x");
    NoExchangeRenames renames;
    std::string error = "untouched";
    EXPECT_EQ(SwapIntoPlace(fresh, target, displaced, error, renames.Call()),
              row.error.empty());
    EXPECT_EQ(error, row.error.empty() ? "untouched" : row.error);
    EXPECT_EQ(renames.calls, row.calls);
    EXPECT_EQ(CopyAt(target), row.atTarget);
    EXPECT_EQ(CopyAt(fresh), row.atFresh);
    EXPECT_EQ(CopyAt(displaced), row.atDisplaced);
  }
}

// Another run puts its copy at the missing target between this run's
// check for it and its rename: the two are exchanged, as over any installed
// copy, instead of this run failing.
TEST(SwapIntoPlace, ATargetPlacedMeanwhileIsExchanged) {
  TempDir dir;
  const std::string fresh = dir / "fresh";
  const std::string target = dir / "Zarvek.app";
  MakeCopy(fresh, "new");
  std::vector<unsigned int> flags;
  const RenameCall racing = [&](const std::string& from, const std::string& to,
                                unsigned int flag) {
    if (flags.empty()) MakeCopy(target, "other");
    flags.push_back(flag);
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flag);
  };
  std::string error = "untouched";
  EXPECT_TRUE(SwapIntoPlace(fresh, target, dir / "displaced", error, racing));
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(flags, (std::vector<unsigned int>{RENAME_NOREPLACE, RENAME_EXCHANGE}));
  EXPECT_EQ(CopyAt(target), "new");
  EXPECT_EQ(CopyAt(fresh), "other");
}

}  // namespace
}  // namespace zarvek::installer
