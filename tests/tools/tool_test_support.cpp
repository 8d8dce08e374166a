/*
 * Runs the built tools as child processes and builds and describes the file trees they work on.
 * DescribeTree walks a tree through DescribeInto and turns each entry into one line of text under
 * its relative path, so comparing two maps compares two trees. Links are described and never
 * followed, which keeps the walk inside the root. Setup helpers throw when a system call fails,
 * while the listing helpers return an empty result, so a test can't tell an unreadable folder from
 * an empty one.
 */
#include "tool_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "platform/subprocess.h"

namespace zarvek::tools::testing {
namespace {

// Reads errno, so it has to come straight after the call it judges.
void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Goes depth first and adds to the shared map, whose keys stay relative to the root so that trees
// in different places compare equal.
void DescribeInto(const std::string& root, const std::string& relative,
                  const TreeOptions& options, std::map<std::string, std::string>& out) {
  const std::string path = relative.empty() ? root : root + "/" + relative;
  for (const std::string& name : Names(path)) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    const std::string full = root + "/" + rel;
    struct stat st;
    Check(lstat(full.c_str(), &st) == 0, "lstat " + full);
    char mode[8];
    // The mask keeps the permission bits with setuid, setgid and sticky and drops the file type,
    // giving "0755" for a plain executable.
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    const std::string time = options.times ? " " + std::to_string(st.st_mtim.tv_sec) : "";
    std::string line;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(full.c_str(), target, sizeof target);
      // readlink adds no terminating NUL, so the length must come from its result; a failed call
      // gives an empty target.
      line = "l -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
      line = std::string("d ") + mode + time;
    } else {
      line = std::string("f ") + mode + " " + ReadFile(full) + time;
    }
    if (options.xattrs && !S_ISLNK(st.st_mode)) {
      for (const std::string& attr : XattrNames(full)) {
        // Other namespaces, such as "security.", can be filled in by the system and would make
        // equal trees differ.
        if (attr.rfind("user.", 0) != 0) continue;
        char value[4096];
        ssize_t v = lgetxattr(full.c_str(), attr.c_str(), value, sizeof value);
        line += " " + attr + "=" + std::string(value, v > 0 ? static_cast<size_t>(v) : 0);
      }
    }
    out[rel] = line;
    if (S_ISDIR(st.st_mode)) DescribeInto(root, rel, options, out);
  }
}

}  // namespace

std::string ToolPath(const std::string& name) {
  return std::string(ZARVEK_BINARY_DIR) + "/tools/bin/" + name;
}

ToolRun RunTool(const std::string& program, const std::vector<std::string>& args) {
  installer::platform::SubprocessOptions options;
  options.argv = {program};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.output = installer::platform::ChildStream::kPipe;
  options.errors = installer::platform::ChildStream::kPipe;
  ToolRun run;
  std::string error;
  std::optional<installer::platform::Subprocess> child =
      installer::platform::Subprocess::Start(options, error);
  // The status stays -1 here, a value no finished child reports.
  if (!child) {
    run.err = "cannot start " + program;
    return run;
  }
  // Both streams are drained before the child is reaped, since a child blocked on a full pipe
  // would never exit. There is no deadline, so a tool that hangs also hangs its test.
  child->Collect(&run.out, &run.err, installer::platform::Subprocess::Clock::time_point::max());
  child->Reap();
  run.status = child->shellStatus();
  return run;
}

void MakeDirs(const std::string& path) {
  // The search starts at 1 to skip a leading slash: "/a/b" makes "/a", then "/a/b" when no slash
  // is left and substr takes the whole path. Folders that exist already are accepted.
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string part = path.substr(0, pos);
    Check(mkdir(part.c_str(), 0755) == 0 || errno == EEXIST, "mkdir " + part);
    if (pos == std::string::npos) break;
  }
}

void MakeLink(const std::string& target, const std::string& path) {
  Check(symlink(target.c_str(), path.c_str()) == 0, "symlink " + path);
}

void SetMtime(const std::string& path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  Check(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0, "utimensat " + path);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> XattrNames(const std::string& path) {
  std::vector<std::string> names;
  char buffer[4096];
  const ssize_t size = llistxattr(path.c_str(), buffer, sizeof buffer);
  // The names lie back to back, each ended by a NUL: "user.a" and "user.b" fill 14 bytes and are
  // read at 0 and 7. On failure the size is -1 and the loop does not run.
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(buffer + at)) + 1)
    names.emplace_back(buffer + at);
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> DescribeTree(const std::string& root, TreeOptions options) {
  std::map<std::string, std::string> out;
  DescribeInto(root, "", options, out);
  return out;
}

void MakeSampleBundle(const std::string& app) {
  const std::string framework = app + "/Contents/Frameworks/Kit.framework";
  MakeDirs(app + "/Contents/MacOS");
  MakeDirs(app + "/Contents/Resources/en.lproj");
  MakeDirs(framework + "/Versions/A/Resources");
  WriteFile(app + "/Contents/Info.plist", "<plist><dict/></plist>\n");
  WriteFile(app + "/Contents/MacOS/Zarvek", "#!/bin/sh\necho zarvek\n", 0755);
  WriteFile(app + "/Contents/Resources/en.lproj/Localizable.strings", "\"a\" = \"b\";\n");
  WriteFile(framework + "/Versions/A/Kit", "kit binary\n", 0755);
  WriteFile(framework + "/Versions/A/Resources/Info.plist", "<plist/>\n");
  MakeLink("A", framework + "/Versions/Current");
  MakeLink("Versions/Current/Kit", framework + "/Kit");
  MakeLink("Versions/Current/Resources", framework + "/Resources");
  // Times are set last because writing a file would reset them. These fixed past values reveal a
  // copy that does not keep times.
  SetMtime(app + "/Contents/MacOS/Zarvek", 1700000000);
  SetMtime(framework + "/Versions/A/Kit", 1600000000);
}

std::string TestData(const std::string& relative) {
  return std::string(ZARVEK_TEST_DATA_DIR) + "/" + relative;
}

}  // namespace zarvek::tools::testing
