#pragma once

// A depth-first walk over a file tree that never follows symbolic links: a
// link is visited as itself. Used wherever a tool changes or copies a tree
// that came from outside.

#include <sys/stat.h>

#include <functional>
#include <string>
#include <utility>

namespace zarvek::tools {

enum class WalkPhase {
  kEnter,  // every entry, before a directory's contents
  kLeave,  // directories only, after their contents
};

enum class WalkAction { kContinue, kSkipChildren, kStop };

// `path` is the full path, `relative` the part below the root ("" for the
// root itself), `st` the lstat of the entry. Return kStop (with `error` set)
// to end the walk with failure.
using WalkVisitor =
    std::function<WalkAction(const std::string& path, const std::string& relative,
                             const struct stat& st, WalkPhase phase,
                             std::string& error)>;

// Visits `root` and everything below it. Returns false with `error` set when
// the root or a directory cannot be read or the visitor stopped the walk.
bool WalkTree(const std::string& root, const WalkVisitor& visit,
              std::string& error);

// Removes `path` and everything below it without following links; makes
// read-only directories writable first. A missing path is success.
bool RemoveTree(const std::string& path, std::string& error);

// Creates the folder `path` with its missing parents (mode 0755). Succeeds
// when `path` already is a folder or a link to one.
bool MakeFolders(const std::string& path, std::string& error);

// Owns a temporary tree: removes it on destruction unless released.
class ScopedTree {
 public:
  explicit ScopedTree(std::string path = {}) : path_(std::move(path)) {}
  ~ScopedTree();
  ScopedTree(const ScopedTree&) = delete;
  ScopedTree& operator=(const ScopedTree&) = delete;
  const std::string& path() const { return path_; }
  void Reset(std::string path);
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace zarvek::tools
