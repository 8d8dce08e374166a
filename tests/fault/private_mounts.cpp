/*
 * Forks a holder process that enters a new mount namespace and then sleeps, so the namespace lives
 * as long as the holder does. Each later mount runs in a short-lived child that joins the
 * namespace through the descriptor opened on the holder's /proc entry, which leaves the calling
 * process in its own namespace. Children send back a single int over a pipe, and the parent turns
 * it into the error text.
 */
#include "private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zarvek::testing {
namespace {

// Child side: reports errno (0 for success) through the pipe.
[[noreturn]] void Report(int fd, int error) {
  (void)!::write(fd, &error, sizeof error);
  ::_exit(error == 0 ? 0 : 1);
}

// Parent side: the errno the child reported, or EPIPE when it died first.
int ReadReport(int fd) {
  int error = EPIPE;
  ssize_t got;
  do {
    got = ::read(fd, &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  // The caller must have closed its own write end first, or a child that dies silently would leave
  // this read waiting instead of seeing end of file.
  return got == sizeof error ? error : EPIPE;
}

}  // namespace

std::unique_ptr<PrivateMounts> PrivateMounts::Create(std::string& reason) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    reason = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no death signal would ever come.
    if (::getppid() != parent) ::_exit(1);
    ::close(fds[0]);
    if (::unshare(CLONE_NEWNS) != 0) Report(fds[1], errno);
    // Unless propagation is made private all the way down, later mounts could spread to the
    // namespace this one was copied from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Report(fds[1], errno);
    const int ok = 0;
    (void)!::write(fds[1], &ok, sizeof ok);
    ::close(fds[1]);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    reason = std::string("fork: ") + std::strerror(errno);
    return nullptr;
  }
  // From here on each early return destroys this object, which kills and reaps the holder.
  std::unique_ptr<PrivateMounts> mounts(new PrivateMounts());
  mounts->holder_ = pid;
  const int error = ReadReport(fds[0]);
  ::close(fds[0]);
  if (error != 0) {
    reason = std::string("the kernel refuses a private mount namespace (unshare/mount): ") +
             std::strerror(error);
    return nullptr;
  }
  const std::string ns = "/proc/" + std::to_string(pid) + "/ns/mnt";
  mounts->nsFd_ = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
  if (mounts->nsFd_ < 0) {
    reason = "cannot open " + ns + ": " + std::strerror(errno);
    return nullptr;
  }
  // A child that shares its file-system context with other threads may not
  // join (the ThreadSanitizer runtime starts a thread in every child).
  std::string joinError;
  if (!mounts->MountInside("", "", nullptr, 0, "", joinError, /*joinOnly=*/true)) {
    reason = "a child of this process cannot join a private mount namespace: " + joinError;
    return nullptr;
  }
  return mounts;
}

PrivateMounts::~PrivateMounts() {
  if (nsFd_ >= 0) ::close(nsFd_);
  // The guard matters: kill with -1 would signal every process it may reach.
  if (holder_ > 0) {
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
  }
}

std::string PrivateMounts::Inside(const std::string& path) const {
  // Holder 1234 and "/tmp/a" give "/proc/1234/root/tmp/a", so the path needs its leading slash.
  return "/proc/" + std::to_string(holder_) + "/root" + path;
}

bool PrivateMounts::MountTmpfs(const std::string& dir, std::size_t bytes, std::string& error) {
  const std::string data = "size=" + std::to_string(bytes) + ",mode=0755";
  // The remount fails when nothing is mounted on the folder, and a fresh mount follows. The first
  // failure's text then stays in the error even on success, so read it only after false.
  if (MountInside("tmpfs", dir, "tmpfs", MS_REMOUNT, data, error)) return true;
  return MountInside("tmpfs", dir, "tmpfs", 0, data, error);
}

bool PrivateMounts::MakeReadOnly(const std::string& dir, std::string& error) {
  // A plain bind ignores the read-only flag, so a second call has to remount the bind with it.
  return MountInside(dir, dir, nullptr, MS_BIND, "", error) &&
         MountInside("", dir, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, "", error);
}

bool PrivateMounts::MountInside(const std::string& source, const std::string& target,
                                const char* type, unsigned long flags, const std::string& data,
                                std::string& error, bool joinOnly) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // Everything the child needs is ready before fork: it only makes calls.
  const char* sourceText = source.empty() ? nullptr : source.c_str();
  const char* dataText = data.empty() ? nullptr : data.c_str();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // A refused join is reported negated, to tell it from the mount's.
    if (::setns(nsFd_, CLONE_NEWNS) != 0) Report(fds[1], -errno);
    if (joinOnly) Report(fds[1], 0);
    if (::mount(sourceText, target.c_str(), type, flags, dataText) != 0) Report(fds[1], errno);
    Report(fds[1], 0);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  const int result = ReadReport(fds[0]);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  if (result == 0) return true;
  // A join refused with EPERM arrives as -1 and reads "setns: ...", while 1 means the mount itself
  // was refused.
  error = result < 0 ? std::string("setns: ") + std::strerror(-result)
                     : "mount on " + target + ": " + std::strerror(result);
  return false;
}

}  // namespace zarvek::testing
