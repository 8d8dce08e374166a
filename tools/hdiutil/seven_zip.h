#pragma once

// The disk-image reader: 7-Zip's command-line program (7zz), found at a
// fixed place (never through PATH).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/subprocess.h"

namespace zarvek::tools {

struct ListedEntry {
  std::string path;  // as 7-Zip names it: "volume/folder/file", streams as "file:name"
  bool folder = false;
  bool altStream = false;
  uint64_t size = 0;  // the bytes the entry declares ("Size = ")
};

// What 7-Zip sees in an image: the chain of formats it opened ("Dmg", then
// "HFS" when it went into the volume), the volume's name when the format
// stores one, and the entries of the innermost format.
struct ImageListing {
  std::vector<std::string> types;
  std::string innerItem;   // the outer format's item holding the volume ("4.hfs")
  std::string volumeName;  // ISO "Volume:", FAT "Label", APFS "Name"; "" if none
  std::vector<ListedEntry> entries;
};

// $ZARVEK_SEVEN_ZIP when set, else the first of /usr/bin/7zz and
// /usr/local/bin/7zz that exists.
std::string SevenZipPath();

// Starts 7-Zip with args, standard output on a pipe (Subprocess::outputFd)
// and standard error on the same pipe when mergeErrors, else on /dev/null.
// Its input is /dev/null (it can never wait for a password) and its locale
// UTF-8 (file names stay UTF-8). nullopt with the reason in error.
std::optional<installer::platform::Subprocess> StartSevenZip(const std::vector<std::string>& args,
                                                             bool mergeErrors, std::string& error);

// "7zz l -slt -sns IMAGE". On failure `error` holds 7-Zip's own message.
bool ListImage(const std::string& image, ImageListing& listing, std::string& error);

// "7zz x -y -sns -o<folder> IMAGE", optionally forcing the format ("-tdmg").
bool ExtractImage(const std::string& image, const std::string& folder,
                  const std::string& forcedType, std::string& error);

// The lines of 7-Zip's output that explain a failure, joined; the whole
// output when none is recognisable.
std::string SevenZipMessage(const std::string& output);

}  // namespace zarvek::tools
