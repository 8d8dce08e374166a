/*
 * Records what a bundle contains and reports how two such records differ. SealTree walks the
 * bundle, notes link targets at once and gathers regular files, which DigestFiles then hashes in
 * parallel. EncodeCodeResources writes a record as an XML property list and DecodeCodeResources
 * reads it back, while CompareSeals lists the differences between a recorded seal and an actual
 * one. Entries are keyed by path relative to the bundle, so its location does not affect the
 * comparison.
 */
#include "code_resources.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <plist/plist.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <system_error>

#include "platform/plist_file.h"
#include "unique_fd.h"

namespace zarvek::tools::codesign {
namespace {

using installer::platform::PlistPtr;

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Streams the file through SHA-256 and leaves the raw digest bytes, not hex, in digest. These may
// include zero bytes, so the string's length counts, not a terminator.
bool DigestFile(const fs::path& path, std::string& digest, std::string& error) {
  // O_NOFOLLOW makes the open fail if the last path component has become a link since the walk saw
  // a regular file, rather than hashing the link's target.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) {
    error = path.string() + ": " + std::strerror(errno);
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    error = "cannot start a SHA-256 digest";
    return false;
  }
  // 128 KiB (1 << 17) per thread: static storage keeps it off the stack, and thread_local keeps
  // parallel workers from overwriting each other's data.
  static thread_local char buffer[1 << 17];
  for (;;) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      // A signal interrupted the read before any data arrived; trying again loses nothing.
      if (errno == EINTR) continue;
      error = path.string() + ": " + std::strerror(errno);
      return false;
    }
    EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(got));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &length);
  digest.assign(reinterpret_cast<char*>(out), length);
  return true;
}

// Compares whole components, so "_CodeSignature2" is not under "_CodeSignature". A path equal to
// folder counts as under it, and an empty folder matches every path. Both arguments should be
// normalized alike, since no links or dots are resolved here.
bool IsUnder(const fs::path& path, const fs::path& folder) {
  auto [folderEnd, pathIt] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folderEnd == folder.end();
}

// Digests every file, on up to four threads: hashing dominates sealing.
// On failure error holds the first failure met.
bool DigestFiles(const std::vector<std::pair<std::string, fs::path>>& files,
                 std::vector<std::string>& digests, std::string& error) {
  // Sized before any thread starts: each worker writes only its own elements, so the vector never
  // reallocates and needs no lock.
  digests.assign(files.size(), std::string());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex errorMutex;
  auto work = [&] {
    std::string ownError;
    // The atomic increment hands each index to one worker. After a failure, workers finish the
    // file in hand and take no more.
    for (std::size_t i = next++; i < files.size() && !failed; i = next++) {
      if (DigestFile(files[i].second, digests[i], ownError)) continue;
      std::lock_guard<std::mutex> lock(errorMutex);
      // exchange returns the old value, so only the first failing worker sets error; later ones
      // leave it alone.
      if (!failed.exchange(true)) error = ownError;
    }
  };
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 1.
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread works too: a limit of 4 starts three extra
  // threads, and a single file starts none.
  for (unsigned i = 1; i < threads && files.size() > 1; ++i) pool.emplace_back(work);
  work();
  // Joining must come before the return, since the workers use this function's locals by
  // reference.
  for (std::thread& thread : pool) thread.join();
  return !failed;
}

// Returns a new node that the caller owns until it is put into a parent, which then frees it.
plist_t EntryNode(const SealedEntry& entry) {
  plist_t node = plist_new_dict();
  if (entry.isLink) {
    plist_dict_set_item(node, "symlink", plist_new_string(entry.value.c_str()));
  } else {
    plist_dict_set_item(node, "hash2", plist_new_data(entry.value.data(), entry.value.size()));
  }
  return node;
}

// The reverse of EntryNode. A "symlink" key decides the kind when both keys are present, and a
// value of the wrong type makes the entry malformed.
bool ReadEntry(plist_t node, SealedEntry& entry) {
  if (plist_get_node_type(node) != PLIST_DICT) return false;
  if (plist_t link = plist_dict_get_item(node, "symlink")) {
    if (plist_get_node_type(link) != PLIST_STRING) return false;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(link, &length);
    // The pointer belongs to the node, so the text is copied; a null pointer leaves length at 0
    // and gives an empty string.
    entry = {true, std::string(text ? text : "", length)};
    return true;
  }
  plist_t hash = plist_dict_get_item(node, "hash2");
  if (hash == nullptr || plist_get_node_type(hash) != PLIST_DATA) return false;
  uint64_t length = 0;
  const char* bytes = plist_get_data_ptr(hash, &length);
  entry = {false, std::string(bytes ? bytes : "", length)};
  return true;
}

}  // namespace

// Fills seal from the disk, leaving out exclude and all below it. Folders get no entry of their
// own, so an empty one leaves no trace. On failure seal may be partly filled.
bool SealTree(const fs::path& bundle, const fs::path& exclude, Seal& seal, std::string& error) {
  seal.clear();
  fs::path excluded = exclude.lexically_normal();
  std::vector<std::pair<std::string, fs::path>> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(bundle, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    fs::path path = it->path().lexically_normal();
    if (IsUnder(path, excluded)) {
      // Without this the walk would still enter the excluded folder and test each item in it.
      it.disable_recursion_pending();
      continue;
    }
    // path is already normalized, so bundle must be too: for bundle "out/./App.app" the key
    // becomes "Contents/Info.plist".
    std::string relative = path.lexically_relative(bundle.lexically_normal()).generic_string();
    fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (status.type() == fs::file_type::directory) continue;
    if (status.type() == fs::file_type::symlink) {
      fs::path target = fs::read_symlink(path, ec);
      if (ec) break;
      seal[relative] = {true, target.string()};
    } else if (status.type() == fs::file_type::regular) {
      files.emplace_back(std::move(relative), std::move(path));
    } else {
      error = "unsupported file type: " + path.string();
      return false;
    }
  }
  // Reached by the breaks above and by a failed start or increment, since the loop also stops when
  // ec is set. A walk cut short is thus an error, not a smaller seal.
  if (ec) {
    error = bundle.string() + ": " + ec.message();
    return false;
  }
  std::vector<std::string> digests;
  if (!DigestFiles(files, digests, error)) return false;
  for (std::size_t i = 0; i < files.size(); ++i) seal[files[i].first] = {false, digests[i]};
  return true;
}

std::string EncodeCodeResources(const CodeResources& resources) {
  // The root owns every node attached to it, so freeing it releases the whole tree.
  PlistPtr root(plist_new_dict());
  plist_t files = plist_new_dict();
  for (const auto& [path, entry] : resources.files)
    plist_dict_set_item(files, path.c_str(), EntryNode(entry));
  plist_dict_set_item(root.get(), "files2", files);
  plist_dict_set_item(root.get(), "identifier", plist_new_string(resources.identifier.c_str()));
  plist_dict_set_item(root.get(), "signer", plist_new_string(resources.signer.c_str()));
  plist_t flags = plist_new_array();
  if (resources.hardenedRuntime) plist_array_append_item(flags, plist_new_string("runtime"));
  plist_dict_set_item(root.get(), "flags", flags);
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  std::string text(xml ? xml : "", length);
  // plist_to_xml allocates the text for the caller, who frees it once it has been copied.
  std::free(xml);
  return text;
}

// Fails on a missing or malformed "files2", while an absent identifier or signer becomes an empty
// string. resources is reset only after the outer structure has passed, and may be partly filled
// if an entry is then refused.
bool DecodeCodeResources(const std::string& bytes, CodeResources& resources, std::string& error) {
  auto read = installer::platform::ParsePlist(bytes, kSealLimits);
  if (!read.root) {
    error = "the seal (CodeResources) is malformed: " + read.description;
    return false;
  }
  plist_t root = read.root.get();
  plist_t files = plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, "files2")
                                                           : nullptr;
  if (files == nullptr || plist_get_node_type(files) != PLIST_DICT) {
    error = "the seal (CodeResources) is malformed";
    return false;
  }
  resources = {};
  bool ok = true;
  // The callback returns nothing, so a bad entry is noted in ok and judged after the loop.
  installer::platform::ForEachDictEntry(files, [&](const std::string& key, plist_t value) {
    SealedEntry entry;
    if (ReadEntry(value, entry)) {
      resources.files[key] = entry;
    } else {
      ok = false;
    }
  });
  if (!ok) {
    error = "the seal (CodeResources) holds a malformed entry";
    return false;
  }
  resources.identifier = installer::platform::DictString(root, "identifier").value_or("");
  resources.signer = installer::platform::DictString(root, "signer").value_or("");
  plist_t flags = plist_dict_get_item(root, "flags");
  if (flags != nullptr && plist_get_node_type(flags) == PLIST_ARRAY) {
    for (uint32_t i = 0; i < plist_array_get_size(flags); ++i) {
      plist_t flag = plist_array_get_item(flags, i);
      uint64_t length = 0;
      const char* text = plist_get_node_type(flag) == PLIST_STRING
                             ? plist_get_string_ptr(flag, &length) : nullptr;
      // Flags other than "runtime", and items that are not strings, are ignored.
      if (text != nullptr && std::string(text, length) == "runtime")
        resources.hardenedRuntime = true;
    }
  }
  return true;
}

// An empty result means the seals agree. The first pass finds missing and changed entries, the
// second those only in actual, so a renamed file gives two lines: one missing, one added.
std::vector<std::string> CompareSeals(const Seal& recorded, const Seal& actual) {
  std::vector<std::string> lines;
  for (const auto& [path, entry] : recorded) {
    auto found = actual.find(path);
    if (found == actual.end()) {
      lines.push_back("file missing: " + path);
    } else if (!(found->second == entry)) {
      lines.push_back("file modified: " + path);
    }
  }
  for (const auto& [path, entry] : actual) {
    if (recorded.find(path) == recorded.end()) lines.push_back("file added: " + path);
  }
  return lines;
}

}  // namespace zarvek::tools::codesign
