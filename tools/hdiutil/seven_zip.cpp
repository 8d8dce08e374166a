/*
 * Runs 7-Zip as a child process and turns its text into a listing or an error message. Listing and
 * extraction share one blocking helper, which gathers all output, reaps the child and checks its
 * exit status. A successful listing is then parsed line by line, first its header and then its
 * entries, while the output of a failed run is cut down to the lines that tell why. StartSevenZip
 * can also be used alone by a caller that wants to read the pipe itself.
 */
#include "seven_zip.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>


namespace zarvek::tools {
namespace {

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Returns what follows "key = ", so "Size = 42" with key "Size" gives "42". A line with another
// key gives an empty string, the same as a key without a value.
std::string Value(const std::string& line, const std::string& key) {
  const std::string prefix = key + " = ";
  return StartsWith(line, prefix) ? line.substr(prefix.size()) : std::string();
}

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r'))
    text.pop_back();
  return text;
}

// Header blocks: "--" opens an archive's properties, "----" the outer item
// that holds the next archive. "----------" ends the header.
void ParseHeaderLine(const std::string& line, bool inArchiveBlock,
                     ImageListing& listing, std::string& lastItemPath) {
  if (!inArchiveBlock) {
    // This path names the item that 7-Zip opens next, so it is kept until the next archive block
    // shows a type.
    if (StartsWith(line, "Path = ")) lastItemPath = Value(line, "Path");
    return;
  }
  if (StartsWith(line, "Type = ")) {
    listing.types.push_back(Value(line, "Type"));
    // The first type is the image file itself and has no outer item. "Type = Dmg", then "Path =
    // 4.hfs" in an item block, then "Type = HFS" leave types as Dmg, HFS and innerItem as "4.hfs".
    if (listing.types.size() > 1) listing.innerItem = lastItemPath;
    // Each deeper format starts without a name, so the name of an outer one is not taken for the
    // volume's.
    listing.volumeName.clear();
  } else if (StartsWith(line, "Label = ")) {
    listing.volumeName = Value(line, "Label");
  } else if (StartsWith(line, "Name = ") && listing.volumeName.empty()) {
    // "Name" only fills a gap, while "Label" and "Volume:" replace what is there.
    listing.volumeName = Value(line, "Name");
  } else if (StartsWith(line, "Volume: ")) {
    listing.volumeName = line.substr(8);
  }
}

void ParseListing(const std::string& output, ImageListing& listing) {
  std::istringstream in(output);
  std::string line, lastItemPath;
  bool header = true, inArchiveBlock = false;
  // Points into listing.entries, so it is set again after each push_back, which may move the
  // elements. It is null until the first "Path = " line, and property lines before that are
  // ignored.
  ListedEntry* entry = nullptr;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (header) {
      // The header never reopens: after this line, "--" and "----" have no special meaning.
      if (line == "----------") header = false;
      else if (line == "--") inArchiveBlock = true;
      else if (line == "----") inArchiveBlock = false;
      else ParseHeaderLine(line, inArchiveBlock, listing, lastItemPath);
      continue;
    }
    if (StartsWith(line, "Path = ")) {
      listing.entries.push_back({Value(line, "Path"), false, false});
      entry = &listing.entries.back();
    } else if (entry && line == "Folder = +") {
      entry->folder = true;
    } else if (entry && line == "Alternate Stream = +") {
      entry->altStream = true;
    } else if (entry && StartsWith(line, "Size = ")) {
      // A "Size = " line without a number leaves the size at 0.
      entry->size = std::strtoull(Value(line, "Size").c_str(), nullptr, 10);
    }
  }
}

// Runs 7-Zip to its end; output holds what it wrote to either stream.
bool RunSevenZip(const std::vector<std::string>& args, std::string& output,
                 std::string& error) {
  // Both streams are merged so that the error lines are in output when the exit status is bad.
  std::optional<installer::platform::Subprocess> child = StartSevenZip(args, true, error);
  if (!child) return false;
  output.clear();
  // There is no deadline, as a large image may take long. The pipe is drained before the child is
  // reaped, since a child blocked on a full pipe would never exit.
  child->Collect(&output, nullptr, installer::platform::Subprocess::Clock::time_point::max());
  child->Reap();
  // 7-Zip's warning status, 1, counts as a failure as well.
  if (child->exitCode() == 0) return true;
  error = "7-Zip: " + SevenZipMessage(output);
  return false;
}

}  // namespace

std::optional<installer::platform::Subprocess> StartSevenZip(const std::vector<std::string>& args,
                                                             bool mergeErrors, std::string& error) {
  using installer::platform::ChildStream;
  installer::platform::SubprocessOptions options;
  options.argv = {SevenZipPath()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.environmentChanges = {"LC_ALL=C.UTF-8"};
  options.output = ChildStream::kPipe;
  options.errors = mergeErrors ? ChildStream::kWithOutput : ChildStream::kNull;
  return installer::platform::Subprocess::Start(options, error);
}

std::string SevenZipPath() {
  // An empty variable counts as unset. A configured path is returned without a look at the disk,
  // so a wrong one shows up only when the child is started.
  if (const char* configured = std::getenv("ZARVEK_SEVEN_ZIP"); configured && *configured)
    return configured;
  for (const char* candidate : {"/usr/bin/7zz", "/usr/local/bin/7zz"})
    if (access(candidate, X_OK) == 0) return candidate;
  return "/usr/bin/7zz";
}

bool ListImage(const std::string& image, ImageListing& listing, std::string& error) {
  std::string output;
  // The "--" ends the options, so an image name that starts with a dash is not taken for one.
  if (!RunSevenZip({"l", "-slt", "-sns", "--", image}, output, error)) return false;
  ParseListing(output, listing);
  return true;
}

bool ExtractImage(const std::string& image, const std::string& folder,
                  const std::string& forcedType, std::string& error) {
  // -y answers every question with yes, as nobody is there to reply, and -bd turns off the
  // progress indicator. The folder must follow -o without a space.
  std::vector<std::string> args{"x", "-y", "-sns", "-bd", "-o" + folder};
  if (!forcedType.empty()) args.push_back("-t" + forcedType);
  args.push_back("--");
  args.push_back(image);
  std::string output;
  return RunSevenZip(args, output, error);
}

std::string SevenZipMessage(const std::string& output) {
  std::istringstream in(output);
  std::string line, message;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.find("ERROR") == std::string::npos && !StartsWith(line, "Can't open") &&
        !StartsWith(line, "Wrong password") && line.find("Unsupported") == std::string::npos)
      continue;
    if (!message.empty()) message += "; ";
    message += line;
  }
  // "ERROR: <image>" only repeats the name when an "Open ERROR" says why.
  const size_t open = message.find("Open ERROR");
  if (open != std::string::npos) message = message.substr(open);
  return message.empty() ? Trim(output) : message;
}

}  // namespace zarvek::tools
