/*
 * Creates a randomly named private folder, opens it and removes it again. Create fills in the name
 * before opening the descriptor, and a non-empty name is what tells the destructor that there is
 * something to remove. Finish clears that name on success, which turns the destructor into a
 * no-op.
 */
#include "staging_folder.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>

#include "path_checks.h"
#include "remove_tree_at.h"
#include "tool_cli.h"

namespace zarvek::tools {
namespace {

std::string RandomSuffix() {
  static const char kChars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Without entropy the suffix only needs to differ between tries.
    static unsigned counter = 0;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(getpid() + ++counter * 7);
  }
  std::string suffix;
  // The divisor leaves out the terminating zero, giving 62 characters: byte 200 becomes index 14,
  // an "o".
  for (unsigned char b : bytes) suffix.push_back(kChars[b % (sizeof kChars - 1)]);
  return suffix;
}

}  // namespace

StagingFolder::~StagingFolder() {
  if (name_.empty()) return;
  fd_.Reset();
  std::string ignored;
  RemoveTreeAt(destFd_, name_, path_, ignored);
}

bool StagingFolder::Create(int destFd, const std::string& destPath, std::string& error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = ".ditto-staging-" + RandomSuffix();
    if (mkdirat(destFd, name.c_str(), 0700) != 0) {
      // Only a name collision is worth another try; other errors would repeat.
      if (errno == EEXIST) continue;
      error = PathError("cannot create staging folder in", destPath, errno);
      return false;
    }
    destFd_ = destFd;
    // Set before the open below, so that a failed open still leaves the new folder to the
    // destructor.
    name_ = name;
    path_ = JoinPath(destPath, name);
    fd_.Reset(openat(destFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd_.valid()) {
      error = PathError("cannot open", path_, errno);
      return false;
    }
    return true;
  }
  error = PathError("cannot create staging folder in", destPath, EEXIST);
  return false;
}

bool StagingFolder::Finish(std::string& error) {
  fd_.Reset();
  if (unlinkat(destFd_, name_.c_str(), AT_REMOVEDIR) != 0) {
    error = PathError("cannot remove", path_, errno);
    return false;
  }
  name_.clear();
  return true;
}

}  // namespace zarvek::tools
