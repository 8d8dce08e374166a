#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "plist_builder.h"
#include "temp_dir.h"

namespace zarvek::testing {

// The build's tool folder (ditto, hdiutil, xattr, codesign, PlistBuddy).
std::string BuildToolDir();

// Deterministic bytes that do not compress.
std::string NoiseBytes(std::size_t count, unsigned seed);

// An application bundle: Contents/Info.plist (CFBundleIdentifier, plus
// extra entries), an executable Contents/MacOS/<name>, a versioned framework
// with the usual link chain (F.framework/F -> Versions/Current/F,
// Versions/Current -> A) and payloadBytes of noise in Resources/payload.bin.
struct BundleLayout {
  std::string identifier = "com.example.zarvek";
  installer::platform::PlistFormat plistFormat = installer::platform::PlistFormat::kXml;
  PlistEntries extraInfo;
  std::size_t payloadBytes = 0;
  bool infoPlist = true;
};
void MakeBundle(const std::string& path, const BundleLayout& layout);

// "relative-path: name" for every user.* attribute below root (root included).
std::vector<std::string> UserXattrsBelow(const std::string& root);
void SetUserXattr(const std::string& path, const std::string& name, const std::string& value);

// Runs a /bin/sh command line; its exit status, or -1.
int Shell(const std::string& command);
std::string ShellQuote(const std::string& text);

// `codesign --verify --deep path` with the build's codesign; output receives
// what it printed.
bool CodesignVerifies(const std::string& path, std::string& output);

// Points the tool path table at a private folder for the life of the
// object: every real tool is linked in, and any may be replaced by a script.
// Restores the previous settings when it goes.
class ToolFolder {
 public:
  ToolFolder();
  ~ToolFolder();
  ToolFolder(const ToolFolder&) = delete;
  ToolFolder& operator=(const ToolFolder&) = delete;

  // Replaces the tool by a shell script with this body (after "#!/bin/sh").
  void Script(const std::string& tool, const std::string& body);
  // Wraps the real tool: each call appends "tool arg1 arg2 ..." to
  // calls.log, and the output to <tool>.out, then passes the exit status on.
  void Record(const std::string& tool);
  // The lines of calls.log.
  std::vector<std::string> Calls() const;
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string previousToolDir_;
};

}  // namespace zarvek::testing
