/*
 * Turns a fault test's launch options into a started InstallerChild, waits for its end, and counts
 * connection attempts in the strace log such a run can write.
 */
#include "installer_process.h"

#include <fstream>
#include <utility>

#include <gtest/gtest.h>

#include "private_mounts.h"

namespace zarvek::testing {

std::unique_ptr<InstallerProcess> InstallerProcess::Launch(const std::string& executable,
                                                           const LaunchOptions& options,
                                                           const std::string& outputDir) {
  InstallerChildOptions start;
  start.arguments = options.arguments;
  start.environment = options.environment;
  // Without private mounts, -1 stands for no namespace to join.
  start.mountNamespaceFd = options.mounts != nullptr ? options.mounts->namespaceFd() : -1;
  start.connectLog = options.connectLog;
  auto child = std::make_unique<InstallerChild>(executable, start, outputDir);
  if (child->pid() < 0) {
    ADD_FAILURE() << "cannot start the installer: " << child->startError();
    return nullptr;
  }
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<InstallerProcess>(new InstallerProcess(std::move(child)));
}

bool InstallerProcess::Wait(Outcome& outcome, int timeoutMs) {
  const bool ended = child_->Wait(timeoutMs);
  // Copied on a time-out too, so the caller can still print what the child wrote.
  outcome = child_->outcome();
  return ended;
}

int ConnectCalls(const std::string& connectLog, int port) {
  // The closing parenthesis keeps port 80 from matching 8080.
  const std::string needle = "sin_port=htons(" + std::to_string(port) + ")";
  std::ifstream in(connectLog);
  int calls = 0;
  for (std::string line; std::getline(in, line);) {
    // When strace splits a call in two, the resumed line lacks the opening parenthesis after
    // connect, so the call counts once.
    if (line.find("connect(") != std::string::npos && line.find(needle) != std::string::npos)
      ++calls;
  }
  return calls;
}

}  // namespace zarvek::testing
