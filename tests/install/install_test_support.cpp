/*
 * Builds application bundles on disk, reads and sets extended attributes, runs shell commands, and
 * redirects the tool folder in the runtime settings. A ToolFolder fills a private directory with
 * links to the build's tools and points the process-wide settings at it; Script and Record then
 * replace single links, and Calls reads back the log that recorded wrappers share. Objects whose
 * lifetimes overlap must end in reverse order, since each puts back the folder it found.
 */
#include "install_test_support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "install/command_runner.h"
#include "platform/runtime_settings.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;
using installer::platform::GetRuntimeSettings;
using installer::platform::SetRuntimeSettings;

constexpr const char* kTools[] = {"ditto", "hdiutil", "xattr", "codesign", "PlistBuddy"};

// llistxattr packs NUL-terminated names back to back, so each step is the name's length plus one:
// "user.a" and "user.bc" give length 15 and offsets 0, 7, 15. A failed call returns -1 and adds
// nothing. Links are examined themselves, not their targets.
void AddUserXattrs(const fs::path& path, const std::string& relative,
                   std::vector<std::string>& found) {
  char names[8192];
  ssize_t length = ::llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t i = 0; i < length;) {
    std::string name(names + i);
    if (name.rfind("user.", 0) == 0) found.push_back(relative + ": " + name);
    i += static_cast<ssize_t>(name.size()) + 1;
  }
}

}  // namespace

std::string BuildToolDir() { return std::string(ZARVEK_BINARY_DIR) + "/tools/bin"; }

std::string NoiseBytes(std::size_t count, unsigned seed) {
  std::mt19937 engine(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(engine() & 0xff);
  return bytes;
}

void MakeBundle(const std::string& path, const BundleLayout& layout) {
  fs::path root(path);
  // For "Demo.app" this is "Demo", used for both CFBundleExecutable and the file in MacOS, so the
  // two agree.
  std::string name = root.stem().string();
  fs::create_directories(root / "Contents" / "Resources");
  if (layout.infoPlist) {
    PlistEntries entries = {{"CFBundleIdentifier", layout.identifier},
                            {"CFBundleExecutable", name}};
    entries.insert(entries.end(), layout.extraInfo.begin(), layout.extraInfo.end());
    WriteDictPlist((root / "Contents" / "Info.plist").string(), entries, layout.plistFormat);
  }
  WriteFile((root / "Contents" / "MacOS" / name).string(), "#!/bin/sh\necho " + name + "\n",
            0755);
  fs::path framework = root / "Contents" / "Frameworks" / "Engine.framework";
  WriteFile((framework / "Versions" / "A" / "Engine").string(), "engine code\n", 0755);
  WriteFile((framework / "Versions" / "A" / "Resources" / "Info.plist").string(),
            "<plist><dict/></plist>\n");
  // Relative targets resolve from the link's own directory, so the chain survives moving the
  // bundle. Creating a link that already exists throws, so path must not hold an earlier bundle.
  fs::create_directory_symlink("A", framework / "Versions" / "Current");
  fs::create_symlink("Versions/Current/Engine", framework / "Engine");
  fs::create_directory_symlink("Versions/Current/Resources", framework / "Resources");
  WriteFile((root / "Contents" / "Resources" / "payload.bin").string(),
            NoiseBytes(layout.payloadBytes, 7));
}

std::vector<std::string> UserXattrsBelow(const std::string& root) {
  std::vector<std::string> found;
  AddUserXattrs(root, ".", found);
  std::error_code ec;
  // The iterator never yields root itself, hence the separate call above. An error ends the walk
  // and keeps what was found so far.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    AddUserXattrs(it->path(), it->path().lexically_relative(root).string(), found);
  return found;
}

void SetUserXattr(const std::string& path, const std::string& name, const std::string& value) {
  ::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0);
}

int Shell(const std::string& command) {
  int status = std::system(command.c_str());
  return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

std::string ShellQuote(const std::string& text) {
  return installer::BuildCommandLine({text.empty() ? std::string() : text});
}

bool CodesignVerifies(const std::string& path, std::string& output) {
  int exitCode = 0;
  return installer::RunCommand({BuildToolDir() + "/codesign", "--verify", "--deep", path},
                               exitCode, output);
}

ToolFolder::ToolFolder() {
  for (const char* tool : kTools) {
    std::error_code ec;
    fs::create_symlink(BuildToolDir() + "/" + tool, dir_ / tool, ec);
  }
  auto settings = GetRuntimeSettings();
  previousToolDir_ = settings.toolDir;
  settings.toolDir = dir_.path();
  SetRuntimeSettings(settings);
}

ToolFolder::~ToolFolder() {
  // Rereads the settings and resets only toolDir, so other changes made meanwhile are kept.
  auto settings = GetRuntimeSettings();
  settings.toolDir = previousToolDir_;
  SetRuntimeSettings(settings);
}

void ToolFolder::Script(const std::string& tool, const std::string& body) {
  std::error_code ec;
  // Removes the link itself; writing through it would overwrite the build's real tool.
  fs::remove(dir_ / tool, ec);
  WriteFile(dir_ / tool, "#!/bin/sh\n" + body, 0755);
}

void ToolFolder::Record(const std::string& tool) {
  std::string real = ShellQuote(BuildToolDir() + "/" + tool);
  std::string log = ShellQuote(dir_ / "calls.log");
  std::string out = ShellQuote(dir_ / (tool + ".out"));
  // The status is saved before cat replaces $?. The .out file holds only the latest call, with
  // stderr merged in, while calls.log grows.
  Script(tool, "echo \"" + tool + " $*\" >> " + log + "\n" + real + " \"$@\" > " + out +
                   " 2>&1\nstatus=$?\ncat " + out + "\nexit $status\n");
}

std::vector<std::string> ToolFolder::Calls() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(dir_ / "calls.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace zarvek::testing
