#pragma once

#include <string>

#include "unique_fd.h"

namespace zarvek::tools {

// The hidden folder ".ditto-staging-XXXXXX" that an extraction fills inside
// its destination before anything is moved into place. Held by descriptors
// (the destination's and its own): when the object goes it is removed with
// everything in it, however deep, unless Finish() removed it first. Not
// thread-safe.
class StagingFolder {
 public:
  StagingFolder() = default;
  ~StagingFolder();
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  // Makes the folder (mode 0700) in the folder `destFd`, which must stay
  // open while this object lives; `destPath` only names it in messages.
  bool Create(int destFd, const std::string& destPath, std::string& error);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Removes the folder, which must be empty by now.
  bool Finish(std::string& error);

 private:
  int destFd_ = -1;
  std::string name_;
  std::string path_;
  UniqueFd fd_;
};

}  // namespace zarvek::tools
