#include "bounded_run.h"

#include <signal.h>

#include <optional>

#include "platform/subprocess.h"

namespace zarvek::testing {

using installer::platform::ChildStream;
using installer::platform::Subprocess;
using installer::platform::SubprocessOptions;

BoundedRun RunBounded(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  BoundedRun run;
  SubprocessOptions options;
  options.argv = argv;
  options.searchPath = true;
  options.output = ChildStream::kPipe;
  options.errors = ChildStream::kPipe;
  options.group = SubprocessOptions::Group::kOwnGroup;
  std::string error;
  const Subprocess::Clock::time_point deadline = Subprocess::Clock::now() + limit;
  std::optional<Subprocess> child = Subprocess::Start(options, error);
  if (!child) return run;
  run.started = true;
  run.finished = child->Collect(&run.output, &run.errors, deadline);
  // Whatever is left of the group goes: the program when it overran the
  // limit, else processes it left behind (the ended program is not reaped
  // yet, so its group id cannot have been reused).
  child->Kill(SIGKILL);
  child->Reap();
  if (run.finished) run.exitCode = child->exitCode();
  return run;
}

}  // namespace zarvek::testing
