/*
 * Pins the stored exit code's life cycle and the number behind each code. The store is reached
 * through free functions and outlives a single call, so the first test needs a process in which no
 * code has been set yet, and it clears the store before it ends.
 */
#include "core/exit_code.h"

#include <gtest/gtest.h>

namespace zarvek::installer {
namespace {

TEST(InstallerExitCodeStore, StartsAtNoneKeepsLastAndClears) {
  EXPECT_EQ(GetInstallerExitCode(), InstallerExitCode::None);
  SetInstallerExitCode(InstallerExitCode::Failed);
  SetInstallerExitCode(InstallerExitCode::Completed);
  EXPECT_EQ(GetInstallerExitCode(), InstallerExitCode::Completed);
  EXPECT_EQ(static_cast<int>(GetInstallerExitCode()), 3);
  ClearInstallerExitCode();
  EXPECT_EQ(GetInstallerExitCode(), InstallerExitCode::None);
}

// The numbers are written out so that reordering or inserting an enumerator fails here.
TEST(InstallerExitCodeStore, ValuesMatchTheProcessContract) {
  EXPECT_EQ(static_cast<int>(InstallerExitCode::None), 0);
  EXPECT_EQ(static_cast<int>(InstallerExitCode::UserCancelled), 1);
  EXPECT_EQ(static_cast<int>(InstallerExitCode::AlreadyRunning), 2);
  EXPECT_EQ(static_cast<int>(InstallerExitCode::Completed), 3);
  EXPECT_EQ(static_cast<int>(InstallerExitCode::Failed), 4);
}

}  // namespace
}  // namespace zarvek::installer
