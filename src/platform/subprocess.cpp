/*
 * Starts child programs, reads their output, and waits for, signals and reaps them. Start first
 * gathers arguments, environment, pipes and files into a plan, then launches through posix_spawn
 * or, for options that need it, through fork with a hand-written child side. The plan's copies of
 * the write ends close when Start returns, so that reading a pipe can reach its end. The resulting
 * object owns the child: waiting leaves it unreaped, Reap takes its status, and the destructor
 * kills and reaps a child still left. A child started with background reaping belongs to a
 * detached thread instead, and the object's waiting and signalling leave it alone.
 */
#include "platform/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <future>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace zarvek::installer::platform {
namespace {

using Clock = Subprocess::Clock;

// Without '=' find returns npos and the whole entry is the name, so PATH and PATH=/bin both give
// PATH.
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The pointers lead into the strings themselves, so texts must stay unchanged while they are used.
// exec needs the closing null pointer.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// One dup2 the child performs, in order: stdin, stdout, stderr.
struct Redirect {
  int from;
  int to;
};

// Everything made in this process before the child starts; the descriptors
// meant only for the child are closed here when the plan goes.
struct ChildPlan {
  // The strings that argp points into; environment does the same for envp.
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  std::vector<char*> argp;
  std::vector<char*> envp;  // empty: this process's environ
  std::vector<Redirect> redirects;
  UniqueFd null;
  UniqueFd outputWrite;
  UniqueFd errorsWrite;
  // The parent's ends: moved into the Subprocess on success, closed with the plan on failure.
  UniqueFd outputRead;
  UniqueFd errorsRead;
  int firstClosed = STDERR_FILENO + 1;  // closeOtherDescriptors and the gate
};

bool Fail(Subprocess::StartError& error, const std::string& what, int number) {
  error.number = number;
  error.text = what + ": " + std::strerror(number);
  return false;
}

// The child's side of one of its output streams.
bool PlanOutput(ChildStream stream, const std::string& file, bool append, int target,
                ChildPlan& plan, UniqueFd& writeEnd, UniqueFd& readEnd,
                Subprocess::StartError& error) {
  switch (stream) {
    case ChildStream::kInherit:
      return true;
    case ChildStream::kWithOutput:
      // Copies whatever the child's stdout is by then, like 2>&1 in a shell. This relies on
      // stdout's own redirect standing earlier in the list.
      plan.redirects.push_back({STDOUT_FILENO, target});
      return true;
    case ChildStream::kNull:
      plan.redirects.push_back({plan.null.get(), target});
      return true;
    case ChildStream::kPipe: {
      int ends[2];
      // Close-on-exec keeps the pipe's own descriptors out of executed programs, where a stray
      // write end would hold back end of file. The copy made by dup2 does not carry the flag.
      if (::pipe2(ends, O_CLOEXEC) != 0) return Fail(error, "cannot create a pipe", errno);
      readEnd.Reset(ends[0]);
      writeEnd.Reset(ends[1]);
      break;
    }
    case ChildStream::kFile: {
      const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
      writeEnd.Reset(::open(file.c_str(), flags, 0644));
      if (!writeEnd) return Fail(error, "cannot open " + file, errno);
      break;
    }
  }
  plan.redirects.push_back({writeEnd.get(), target});
  return true;
}

bool MakePlan(const SubprocessOptions& options, ChildPlan& plan, Subprocess::StartError& error) {
  plan.argv = options.argv;
  plan.argp = Pointers(plan.argv);
  if (options.clearEnvironment || !options.environmentChanges.empty()) {
    plan.environment = EditedEnvironment(options.environmentChanges, options.clearEnvironment);
    // Clearing everything without adding anything still gives a list holding one null pointer, so
    // envp is not empty and the child gets an empty environment, not this process's.
    plan.envp = Pointers(plan.environment);
  }
  const bool needsNull = options.input == ChildStream::kNull ||
                         options.output == ChildStream::kNull ||
                         options.errors == ChildStream::kNull;
  if (needsNull) {
    plan.null.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!plan.null) return Fail(error, "cannot open /dev/null", errno);
  }
  if (options.input == ChildStream::kNull) plan.redirects.push_back({plan.null.get(), STDIN_FILENO});
  if (!PlanOutput(options.output, options.outputFile, options.appendToFiles, STDOUT_FILENO, plan,
                  plan.outputWrite, plan.outputRead, error) ||
      !PlanOutput(options.errors, options.errorsFile, options.appendToFiles, STDERR_FILENO, plan,
                  plan.errorsWrite, plan.errorsRead, error))
    return false;
  for (const auto& [from, to] : options.passedDescriptors) {
    // Targets 0 to 2 are refused because they would overwrite the standard streams planned above.
    if (to <= STDERR_FILENO) return Fail(error, "cannot pass a descriptor as " + std::to_string(to), EINVAL);
    plan.redirects.push_back({from, to});
    // Closing must start above the highest target, or it would close a passed descriptor: targets
    // 5 and 7 give 8.
    plan.firstClosed = std::max(plan.firstClosed, to + 1);
  }
  return true;
}

// Closes every descriptor from first on but keep; async-signal-safe.
void CloseFrom(int first, int keep) {
  // With first 10 and keep 12 this closes 10 to 11, then 13 and up. A keep below first, such as
  // -1, spares nothing.
  if (keep >= first) {
    if (keep > first) ::syscall(SYS_close_range, first, keep - 1, 0);
    first = keep + 1;
  }
  ::syscall(SYS_close_range, first, ~0U, 0);
}

char** EnvironmentOf(ChildPlan& plan) { return plan.envp.empty() ? environ : plan.envp.data(); }

// posix_spawn's attributes and file actions, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attributes_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  // A copy would make two destructors release the same attributes and actions.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or the error number.
  int Prepare(const SubprocessOptions& options, const ChildPlan& plan) {
    // The posix_spawn calls return their error number instead of setting errno. Once one fails,
    // result skips the remaining steps, so the first error is the one returned.
    short flags = 0;
    int result = 0;
    if (options.group == SubprocessOptions::Group::kOwnGroup) {
      flags |= POSIX_SPAWN_SETPGROUP;
      // Group 0 asks for a new group whose id is the child's own pid, the id that Kill later
      // signals.
      result = ::posix_spawnattr_setpgroup(&attributes_, 0);
    } else if (options.group == SubprocessOptions::Group::kOwnSession) {
      flags |= POSIX_SPAWN_SETSID;
    }
    if (options.defaultSignals) {
      sigset_t all;
      sigset_t none;
      sigfillset(&all);
      sigemptyset(&none);
      // exec keeps ignored signals ignored and blocked ones blocked, so without both flags the
      // program would inherit this process's choices.
      flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
      if (result == 0) result = ::posix_spawnattr_setsigdefault(&attributes_, &all);
      if (result == 0) result = ::posix_spawnattr_setsigmask(&attributes_, &none);
    }
    if (result == 0) result = ::posix_spawnattr_setflags(&attributes_, flags);
    // File actions run in the order added. Closing must come last, because the source of a dup2
    // may itself be at or above firstClosed.
    for (const Redirect& redirect : plan.redirects) {
      if (result == 0)
        result = ::posix_spawn_file_actions_adddup2(&actions_, redirect.from, redirect.to);
    }
    if (result == 0 && !options.workingFolder.empty())
      result = ::posix_spawn_file_actions_addchdir_np(&actions_, options.workingFolder.c_str());
    if (result == 0 && options.closeOtherDescriptors)
      result = ::posix_spawn_file_actions_addclosefrom_np(&actions_, plan.firstClosed);
    return result;
  }

  int Spawn(bool searchPath, ChildPlan& plan, pid_t& pid) {
    // The search goes through this process's PATH, even when the child's environment sets another.
    return searchPath ? ::posix_spawnp(&pid, plan.argp[0], &actions_, &attributes_,
                                       plan.argp.data(), EnvironmentOf(plan))
                      : ::posix_spawn(&pid, plan.argp[0], &actions_, &attributes_,
                                      plan.argp.data(), EnvironmentOf(plan));
  }

 private:
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

// The child's side after fork: async-signal-safe calls only. Exit status
// 126: the starting thread was already gone; 125: the mount namespace could
// not be joined; 127: the program could not be run.
[[noreturn]] void RunForkedChild(const SubprocessOptions& options, ChildPlan& plan,
                                 pid_t parent) {
  if (options.starterEndSignal != 0) {
    ::prctl(PR_SET_PDEATHSIG, options.starterEndSignal);
    // If the parent ended between fork and prctl, the signal would never come; a changed parent id
    // reveals that case.
    if (::getppid() != parent) ::_exit(126);
  }
  if (options.group == SubprocessOptions::Group::kOwnGroup) ::setpgid(0, 0);
  if (options.group == SubprocessOptions::Group::kOwnSession) ::setsid();
  // Joined before chdir and exec, so the working folder and the program are looked up in that
  // namespace. Output files were opened earlier, in the parent's.
  if (options.mountNamespaceFd >= 0 && ::setns(options.mountNamespaceFd, CLONE_NEWNS) != 0)
    ::_exit(125);
  if (options.defaultSignals) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    // Errors are ignored, since SIGKILL and SIGSTOP cannot be changed. The mask is opened
    // afterwards, so a signal held back until then meets the default action and not a handler
    // copied from the parent.
    for (int number = 1; number < NSIG; ++number) ::sigaction(number, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  for (const Redirect& redirect : plan.redirects) {
    // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
    // cleared by hand.
    if (redirect.from == redirect.to) {
      ::fcntl(redirect.to, F_SETFD, 0);
    } else if (::dup2(redirect.from, redirect.to) < 0) {
      ::_exit(127);
    }
  }
  if (!options.workingFolder.empty() && ::chdir(options.workingFolder.c_str()) != 0) ::_exit(127);
  const int gate = options.startGateFd;
  if (gate >= 0) {
    // fork copied the whole descriptor table, which may include a write end of the gate. While the
    // child held that, the read below could not see the end of the pipe.
    CloseFrom(plan.firstClosed, gate);
    char byte = 0;
    // Bytes do not open the gate; end of file does, once the last write end is closed. An
    // interrupted read is repeated, and another error lets the child go on.
    for (ssize_t got; (got = ::read(gate, &byte, 1)) != 0;) {
      if (got < 0 && errno != EINTR) break;
    }
  } else if (options.closeOtherDescriptors) {
    CloseFrom(plan.firstClosed, -1);
  }
  // exec returns only on failure. By then Start may have reported success, so the caller learns of
  // it as exit status 127, not as a start error.
  if (options.searchPath) {
    ::execvpe(plan.argp[0], plan.argp.data(), EnvironmentOf(plan));
  } else {
    ::execve(plan.argp[0], plan.argp.data(), EnvironmentOf(plan));
  }
  ::_exit(127);
}

bool NeedsFork(const SubprocessOptions& options) {
  return options.starterEndSignal != 0 || options.mountNamespaceFd >= 0 ||
         options.startGateFd >= 0;
}

// Waits for the process it is handed (none: a value <= 0) and reaps it.
// Started before the child, so no child is ever started without a reaper.
bool StartReaper(std::future<pid_t> child) {
  try {
    // Holds the future and blocks in get until Start delivers a pid; it is detached, so nobody
    // joins it.
    std::thread([child = std::move(child)]() mutable {
      pid_t pid = 0;
      try {
        pid = child.get();
      } catch (const std::future_error&) {
        return;  // Start gave up before starting anything
      }
      if (pid <= 0) return;
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Appends what fd has to offer; false at its end or on an error.
bool Drain(int fd, std::string& text) {
  char buffer[65536];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  // An interrupted or momentarily empty read is not the end: the stream stays open for the next
  // poll.
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (got <= 0) return false;
  text.append(buffer, static_cast<std::size_t>(got));
  return true;
}

// A deadline in the past gives 0, as does less than a full millisecond left; a far one is capped
// at INT_MAX, the most poll accepts.
int MillisecondsUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace

std::vector<std::string> EditedEnvironment(const std::vector<std::string>& changes, bool clear) {
  std::vector<std::string> environment;
  if (!clear) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
      environment.emplace_back(*entry);
  }
  // Changes apply in order, so a later one wins: A=1 replaces A, A= sets it to empty text, and a
  // bare A removes it.
  for (const std::string& change : changes) {
    const std::string name = NameOf(change);
    std::erase_if(environment, [&](const std::string& entry) { return NameOf(entry) == name; });
    if (change.find('=') != std::string::npos) environment.push_back(change);
  }
  return environment;
}

std::optional<Subprocess> Subprocess::Start(const SubprocessOptions& options,
                                            std::string& error) {
  StartError failure;
  std::optional<Subprocess> child = Start(options, failure);
  if (!child) error = failure.text;
  return child;
}

std::optional<Subprocess> Subprocess::Start(const SubprocessOptions& options,
                                            StartError& error) {
  if (options.argv.empty()) {
    error = {EINVAL, false, "no program to start"};
    return std::nullopt;
  }
  const std::string what = "cannot start " + options.argv[0];
  ChildPlan plan;
  if (!MakePlan(options, plan, error)) return std::nullopt;
  std::promise<pid_t> reaper;
  if (options.reapInBackground && !StartReaper(reaper.get_future())) {
    error = {EAGAIN, true, what + ": no thread to reap it"};
    return std::nullopt;
  }
  pid_t pid = -1;
  int result = 0;
  if (NeedsFork(options)) {
    // Taken before the fork, since the child compares it with its own getppid.
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) RunForkedChild(options, plan, parent);
    if (pid < 0) result = errno;
    // Also here, so that the group exists before any Kill, whoever runs first.
    if (pid > 0 && options.group == SubprocessOptions::Group::kOwnGroup) ::setpgid(pid, pid);
  } else {
    SpawnSetup setup;
    result = setup.Prepare(options, plan);
    if (result == 0) result = setup.Spawn(options.searchPath, plan, pid);
  }
  // The reaper thread is waiting for this value; 0 tells it that there is no child. From here on
  // it may reap the pid at any moment.
  if (options.reapInBackground) reaper.set_value(result == 0 ? pid : 0);
  if (result != 0) {
    Fail(error, what, result);
    return std::nullopt;
  }
  Subprocess child;
  child.pid_ = pid;
  child.ownGroup_ = options.group != SubprocessOptions::Group::kInherited;
  child.detached_ = options.reapInBackground;
  // The pid cannot have been reused yet, because an unreaped child keeps it. If the call fails,
  // waiting falls back to short sleeps.
  if (!child.detached_) child.pidfd_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  child.output_ = std::move(plan.outputRead);
  child.errors_ = std::move(plan.errorsRead);
  return child;
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !reaped_ && !detached_) {
    // Reap blocks until the child is gone, so the kill must come first. With an own group it also
    // reaches the child's helpers in that group.
    Kill(SIGKILL);
    Reap();
  }
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      ownGroup_(other.ownGroup_),
      reaped_(other.reaped_),
      detached_(other.detached_),
      status_(other.status_),
      pidfd_(std::move(other.pidfd_)),
      output_(std::move(other.output_)),
      errors_(std::move(other.errors_)) {}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    // Destroying first kills and reaps a child this object still owned. The rebuild cannot throw,
    // so the object is not left destroyed.
    this->~Subprocess();
    new (this) Subprocess(std::move(other));
  }
  return *this;
}

bool Subprocess::WaitUntil(Clock::time_point deadline) {
  if (reaped_ || detached_ || pid_ <= 0) return true;
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the ended child unreaped, so its status is there for Reap and its pid cannot
    // pass to another process. With WNOHANG a running child also gives 0, but si_pid stays 0,
    // hence the comparison.
    const int result =
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (result == 0 && info.si_pid == pid_) return true;
    if (result < 0 && errno != EINTR) return true;  // not ours to wait for: Reap says so
    const int leftMs = MillisecondsUntil(deadline);
    // Tested after the look at the child, so even a deadline already past gets one real check.
    if (leftMs == 0) return false;
    if (pidfd_) {
      pollfd ended{pidfd_.get(), POLLIN, 0};
      ::poll(&ended, 1, leftMs);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(leftMs, 10)));
    }
  }
}

// Gathers both streams side by side, so a child filling one pipe is not stuck while the other is
// read. A stream passed as null is not drained here.
bool Subprocess::Collect(std::string* output, std::string* errors, Clock::time_point deadline) {
  bool ended = false;
  for (;;) {
    ended = ended || Ended();
    const bool readOutput = output != nullptr && output_;
    const bool readErrors = errors != nullptr && errors_;
    // The child's end alone is not enough: data may remain in the pipes, and a process that
    // inherited a write end can keep one open until the deadline.
    if (ended && !readOutput && !readErrors) return true;
    int timeoutMs = MillisecondsUntil(deadline);
    if (timeoutMs == 0) return ended;
    // Without a pidfd the child is looked at every few milliseconds.
    if (!ended && !pidfd_) timeoutMs = std::min(timeoutMs, 20);
    // poll skips negative descriptors, which keeps the three slots fixed. The pidfd is dropped
    // once the child ended, because it would stay readable and turn the loop into a busy one.
    pollfd fds[3] = {{readOutput ? output_.get() : -1, POLLIN, 0},
                     {readErrors ? errors_.get() : -1, POLLIN, 0},
                     {ended ? -1 : pidfd_.get(), POLLIN, 0}};
    if (::poll(fds, 3, timeoutMs) < 0 && errno != EINTR) return ended;
    // A hang-up sets revents too, so Drain reads what is left and then meets the end; the reset
    // drops the stream from later rounds.
    if (fds[0].revents != 0 && !Drain(output_.get(), *output)) output_.Reset();
    if (fds[1].revents != 0 && !Drain(errors_.get(), *errors)) errors_.Reset();
  }
}

void Subprocess::Kill(int signal) {
  // After reaping, the number may belong to another process, and a detached child can be reaped at
  // any time, so neither is signalled.
  if (pid_ <= 0 || reaped_ || detached_) return;
  ::kill(ownGroup_ ? -pid_ : pid_, signal);
}

bool Subprocess::Reap() {
  if (reaped_ || detached_ || pid_ <= 0) return status_ != -1;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, 0);
  } while (result < 0 && errno == EINTR);
  reaped_ = true;
  // -1 marks an unknown status, as when waitpid finds no such child. The object still counts as
  // reaped, so the pid is not used again.
  status_ = result == pid_ ? status : -1;
  pidfd_.Reset();
  return status_ != -1;
}

int Subprocess::exitCode() const {
  // -1 stands for a child that was ended by a signal, is not yet reaped or has no known status.
  return status_ != -1 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int Subprocess::signal() const {
  return status_ != -1 && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

// The shell's convention: a child ended by SIGKILL, signal 9, gives 137; an unknown status stays
// -1.
int Subprocess::shellStatus() const { return signal() != 0 ? 128 + signal() : exitCode(); }

}  // namespace zarvek::installer::platform
