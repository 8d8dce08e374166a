/*
 * Runs CheckBundleLinksStayInside on real bundles, one per row in its own temporary folder, and
 * compares both the verdict and the exact error text.
 */
#include "install/bundle_links.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "install_test_support.h"

namespace zarvek::installer {
namespace {

namespace fs = std::filesystem;
using testing::BundleLayout;
using testing::MakeBundle;
using testing::TempDir;

// Links added to a framework bundle (which carries inside links of its own),
// and the verdict: the exact refusal, or "" when the bundle passes. "@" in
// an expected text stands for the bundle's resolved path.
TEST(CheckBundleLinksStayInside, Table) {
  const std::string outside =
      "Failed to copy app bundle: Application bundle contains a link that leads outside it.";
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // below Contents -> target
    std::string error;
  };
  // Targets resolve from the link's own folder, Contents/Resources: "../.." is App.app and
  // "../../.." the folder holding it. In "Missing/../../../.." the first ".." cancels Missing and
  // the other three climb to that outer folder.
  const Row rows[] = {
      {"the framework's own links", {}, ""},
      {"a link to the bundle itself", {{"Resources/Self", "../.."}}, ""},
      {"a dangling link inside", {{"Resources/Later", "Missing/Deeper"}}, ""},
      {"a dangling link climbing out", {{"Resources/Gone", "../../../Missing"}}, outside},
      {"a link to the bundle's own folder by name", {{"Resources/Twin", "../../../App.app"}}, ""},
      {"a link to a sibling sharing the bundle's name as prefix",
       {{"Resources/Sibling", "../../../App.app2"}}, outside},
      {"a link climbing out after a missing part", {{"Resources/Up", "Missing/../../../.."}},
       outside},
      {"a link that loops",
       {{"Resources/Loop", "Loop"}},
       "Failed to copy app bundle: cannot check the links of @/Contents/Resources/Loop: "
       "Too many levels of symbolic links"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string bundle = dir / "App.app";
    MakeBundle(bundle, BundleLayout{});
    // Made for every row so the sibling link has an existing target: it is refused for where it
    // leads, not for dangling, and a bare string prefix check would let it pass.
    fs::create_directories(dir / "App.app2");
    for (const auto& [name, target] : row.links)
      fs::create_symlink(target, bundle + "/Contents/" + name);
    std::string expected = row.error;
    // The bundle must exist by now, since canonical throws on a missing path.
    if (const auto at = expected.find('@'); at != std::string::npos)
      expected.replace(at, 1, fs::canonical(bundle).string());
    std::string error;
    // An empty expected text also means success, and error must then stay empty.
    EXPECT_EQ(CheckBundleLinksStayInside(bundle, error), expected.empty());
    EXPECT_EQ(error, expected);
  }
}

}  // namespace
}  // namespace zarvek::installer
