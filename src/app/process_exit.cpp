/*
 * Delays the end of the process for background posts and workers, then either returns the status
 * or ends the process on the spot.
 */
#include "app/process_exit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/step_log.h"
#include "report/http_post.h"
#include "session/worker_threads.h"

namespace zarvek::installer {
namespace {

constexpr std::chrono::seconds kGrace{3};
constexpr std::chrono::milliseconds kPoll{10};

}  // namespace

int FinishProcess(int status) {
  LogStep("exit status " + std::to_string(status));
  // One deadline serves both waits: if the posts take 2 seconds, the workers get about 1, and
  // never less than zero.
  const auto deadline = std::chrono::steady_clock::now() + kGrace;
  while (RunningBackgroundPosts() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
  }
  const bool workersEnded =
      WaitForWorkers(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
  if (RunningBackgroundPosts() > 0 || !workersEnded) {
    // _Exit runs no static destructors, but need not flush stdio either, so buffered output is
    // written first.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace zarvek::installer
