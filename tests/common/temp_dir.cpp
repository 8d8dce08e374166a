/*
 * Gives tests a private folder on the real file system and simple whole-file access. The folder is
 * created and its path resolved in the constructor, and the destructor passes that path to a
 * recursive removal. Failed system calls in setup and writing become exceptions that carry the
 * errno text.
 */
#include "temp_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zarvek::testing {
namespace fs = std::filesystem;
namespace {

void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Opens every folder to its owner first, so that read-only ones go too.
void RemoveAll(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder is removed as a link and its
  // target keeps its contents.
  if (fs::is_directory(fs::symlink_status(path, ec))) {
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    for (const fs::directory_entry& entry : fs::directory_iterator(path, ec))
      RemoveAll(entry.path());
  }
  fs::remove(path, ec);
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so the string must be writable and afterwards
  // holds the real name.
  std::string pattern = (fs::temp_directory_path() / "zarvek-test-XXXXXX").string();
  Check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp " + pattern);
  char real[PATH_MAX];
  Check(::realpath(pattern.c_str(), real) != nullptr, "realpath " + pattern);
  path_ = real;
}

TempDir::~TempDir() { RemoveAll(path_); }

void WriteFile(const std::string& path, const std::string& bytes, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  // An explicit chmod sets the exact mode, whatever the umask, and also on a file that already
  // existed.
  Check(::chmod(path.c_str(), mode) == 0, "chmod " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zarvek::testing
