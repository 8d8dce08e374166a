// Starting the service: refused options and scenarios end the process with
// a message instead of serving something else.
#include "bounded_run.h"
#include "maker_service.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <string>
#include <vector>

namespace zarvek::service {
namespace {

// The service's exit code with these arguments; -1 when it did not end by
// itself within a minute.
int RunService(const std::vector<std::string>& arguments) {
  // A new state directory for each run, so nothing one case leaves behind can affect the next.
  const zarvek::testing::TempDir state;
  std::vector<std::string> argv = {std::string(ZARVEK_BINARY_DIR) + "/service/zarvek-maker-service",
                                   "--state-dir", state.path()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const zarvek::testing::BoundedRun run = zarvek::testing::RunBounded(argv);
  return run.finished ? run.exitCode : -1;
}

// Exit code 1 stands for well-formed options whose value is refused, such as a host other than
// loopback or a file that does not exist. Code 2 stands for a command line that cannot be read: a
// missing or non-numeric port, an unknown option or a stray word.
TEST(ServiceStart, RefusesBadOptions) {
  const zarvek::testing::TempDir missing;
  const struct {
    std::vector<std::string> arguments;
    int exitCode;
  } cases[] = {
      {{"--host", "0.0.0.0"}, 1},
      {{"--host", "192.168.1.10"}, 1},
      {{"--deployment", missing / "deployment.json"}, 1},
      {{"--config", missing / "scenario.json"}, 1},
      {{"--https-port"}, 2},
      {{"--https-port", "abc"}, 2},
      {{"--frobnicate", "1"}, 2},
      {{"explode"}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunService(c.arguments), c.exitCode) << ::testing::PrintToString(c.arguments);
  }
}

// Hands the current case's scenario to StartWithScenario, which takes no arguments; the test sets
// it before each call.
nlohmann::json gScenario;

void StartWithScenario() { EXPECT_FALSE(zarvek::testing::MakerService::Start(gScenario)); }

TEST(ServiceStart, BadScenarioFailsTheStartWithTheReason) {
  const struct {
    nlohmann::json config;
    const char* reason;
  } cases[] = {
      {{{"releases", {{{"mode", "sideways"}}}}}, "unknown release mode"},
      {{{"releases", {{{"application", 7}}}}}, "must be a string"},
      {{{"faults", {{{"path", "/dl/x"}, {"fault", "reset"}, {"after", "many"}}}}},
       "must be an integer"},
      {{{"keys", {{"prod", {{"aesKey", "only an AES key"}}}}}}, "appKey"},
      {{{"eventLogIv", "short"}}, "16 bytes"},
  };
  for (const auto& c : cases) {
    gScenario = c.config;
    // The macro wants exactly one non-fatal failure whose text contains the reason. It has to come
    // from Start itself: if Start succeeded, the EXPECT_FALSE would fail with a text that lacks
    // the reason, and the case would still be reported.
    EXPECT_NONFATAL_FAILURE(StartWithScenario(), c.reason);
  }
}

}  // namespace
}  // namespace zarvek::service
