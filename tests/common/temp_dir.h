#pragma once

// Temporary folders and whole-file reads and writes for tests.

#include <sys/types.h>

#include <string>

namespace zarvek::testing {

// A fresh folder under the temporary directory ($TMPDIR, else /tmp), named by
// its real path (no link in it), removed with everything in it when the object
// goes, read-only folders included. Throws when it cannot be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Writes bytes, creating missing parent folders, and gives the file this mode.
// Throws when the file cannot be written.
void WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0644);

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace zarvek::testing
