// A private mount namespace for one test: small tmpfs folders that fill up
// and read-only folders, invisible to the rest of the machine and gone with
// the test process (the namespace lives in a holder child that dies with it).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace zarvek::testing {

class PrivateMounts {
 public:
  // Starts the holder in a new mount namespace (mount propagation private).
  // Null with the kernel's reason in `reason` when it refuses (no
  // CAP_SYS_ADMIN, no namespaces): the caller skips with that reason.
  static std::unique_ptr<PrivateMounts> Create(std::string& reason);
  ~PrivateMounts();  // kills and reaps the holder; the mounts go with it
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;

  // Mounts a tmpfs of `bytes` on the existing folder `dir` (absolute), or
  // changes the size of one mounted there already (remount).
  bool MountTmpfs(const std::string& dir, std::size_t bytes, std::string& error);
  // Bind-mounts `dir` on itself read-only: even root cannot write there.
  bool MakeReadOnly(const std::string& dir, std::string& error);

  // The namespace as an open descriptor, for setns() in a child before exec.
  int namespaceFd() const { return nsFd_; }
  // `path` (absolute) as processes inside the namespace see it, readable
  // from outside through the holder's root.
  std::string Inside(const std::string& path) const;

 private:
  PrivateMounts() = default;
  // Runs one mount(2) call in a child that joined the namespace; with
  // joinOnly the child only joins.
  bool MountInside(const std::string& source, const std::string& target, const char* type,
                   unsigned long flags, const std::string& data, std::string& error,
                   bool joinOnly = false);

  pid_t holder_ = -1;
  int nsFd_ = -1;
};

}  // namespace zarvek::testing
