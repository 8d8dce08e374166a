/*
 * Writes archives for tests in two ways. WriteCraftedArchive lets libarchive do the work and then
 * patches bytes of the finished ZIP for entries that libarchive would not write that way. ZipBytes
 * lays out the records by hand: local records and central directory entries collect in two
 * separate buffers, and Finish joins them and adds the end records. Because the two halves are
 * added separately and sizes and counts can be declared freely, an archive can contradict itself
 * on purpose.
 */
#include "crafted_zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <stdexcept>

#include "temp_dir.h"

namespace zarvek::tools::testing {
namespace {

using zarvek::testing::ReadFile;
using zarvek::testing::WriteFile;

// Writes the low byte first, as ZIP requires, and drops bits beyond the field: 0x0314 becomes 14
// 03. The wider versions below work the same way.
void Put16(std::string& out, uint64_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put32(std::string& out, uint64_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t Crc(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Raw deflate (no zlib header), as ZIP stores it.
std::string Deflate(const std::string& data) {
  z_stream z{};
  // The negative window size asks zlib for raw deflate data with no header or checksum around it.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflateBound gives the largest possible result, so a single call with Z_FINISH can complete
  // the stream.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // total_out is read while the stream is still open, and the result code is checked after
  // deflateEnd, so a throw leaks nothing.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// Marks every central directory entry of the ZIP at `path` as a Unix
// character device (libarchive writes no device entries into a ZIP).
void MarkEntriesAsDevices(const std::string& path) {
  // The search for the signature runs over all bytes, file contents included, so contents holding
  // the same four bytes would be patched as well. Entries that come here as devices are empty.
  std::string bytes = ReadFile(path);
  for (size_t at = bytes.find("PK\x01\x02"); at != std::string::npos;
       at = bytes.find("PK\x01\x02", at + 4)) {
    bytes[at + 5] = 3;         // made on Unix
    // The external attributes start at offset 38 with the Unix mode in their upper two bytes.
    // S_IFCHR is 0x2000 and 0644 is 0x1a4, together 0x21a4, stored low byte first.
    bytes[at + 40] = '\xa4';  // high half of the external attributes:
    bytes[at + 41] = '\x21';  // S_IFCHR | 0644
  }
  WriteFile(path, bytes);
}

// Marks every central directory entry of the ZIP at `path` as made on
// MS-DOS/Windows with plain archive attributes.
void MarkEntriesMadeOnWindows(const std::string& path) {
  std::string bytes = ReadFile(path);
  for (size_t at = bytes.find("PK\x01\x02"); at != std::string::npos;
       at = bytes.find("PK\x01\x02", at + 4)) {
    bytes[at + 5] = 0;  // made on MS-DOS
    // The explicit length is needed because the text contains NUL bytes, at which a plain literal
    // would end. Replacing all four bytes also clears the Unix mode in the upper half.
    bytes.replace(at + 38, 4, std::string("\x20\0\0\0", 4));
  }
  WriteFile(path, bytes);
}

}  // namespace

void WriteCraftedArchive(const std::string& path, const std::vector<CraftedEntry>& entries,
                         CraftedForm form) {
  // A lone device entry is written as an empty regular file and then patched. The inner call has a
  // regular type, so it does not come back here; a device among several entries takes the ordinary
  // path.
  if (entries.size() == 1 && entries[0].type == AE_IFCHR) {
    WriteCraftedArchive(path, {{entries[0].name, AE_IFREG, ""}}, form);
    MarkEntriesAsDevices(path);
    return;
  }
  archive* a = archive_write_new();
  if (form == CraftedForm::kTar) {
    archive_write_set_format_pax_restricted(a);
  } else {
    archive_write_set_format_zip(a);
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    throw std::runtime_error("cannot write " + path);
  }
  for (const CraftedEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    // A perm of zero means the default, 0755 for folders and 0644 for the rest, so an entry with
    // no permission bits cannot be asked for.
    archive_entry_set_perm(entry, e.perm != 0 ? e.perm : e.type == AE_IFDIR ? 0755 : 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.data.c_str());
    // A streamed file's size is not known when its header is written.
    if (e.type == AE_IFREG && form != CraftedForm::kStreamedZip)
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, entry);
    // For a link, data holds the target and has already been set on the entry, so it is not
    // written as contents.
    if (e.type == AE_IFREG) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  // libarchive writes the central directory when the archive is closed, so patching has to wait
  // until then.
  if (form == CraftedForm::kWindowsZip) MarkEntriesMadeOnWindows(path);
}

// Nothing is compressed, so both sizes are equal. The entry is returned by value, and a caller can
// alter it before adding it.
ZipBytes::Entry ZipBytes::StoredEntry(const std::string& name, const std::string& data) {
  Entry entry;
  entry.name = name;
  entry.crc = Crc(data);
  entry.compressedSize = entry.size = data.size();
  return entry;
}

// The sizes come from the entry and not from data, so they may disagree. The fixed part takes 30
// bytes: name "a" with data "xyz" gives a record of 34.
std::string ZipBytes::LocalRecord(const Entry& entry, const std::string& data) {
  std::string out;
  Put32(out, 0x04034b50);
  Put16(out, 20);  // version needed
  Put16(out, 0);   // flags
  Put16(out, entry.method);
  Put32(out, 0);  // time and date
  Put32(out, entry.crc);
  Put32(out, entry.compressedSize);
  Put32(out, entry.size);
  Put16(out, entry.name.size());
  Put16(out, 0);  // extra length
  out += entry.name;
  out += data;
  return out;
}

uint64_t ZipBytes::AddLocal(const Entry& entry, const std::string& data) {
  // Taken before appending, so it is the start of the record, which is the value AddCentral
  // expects.
  const uint64_t offset = bytes_.size();
  bytes_ += LocalRecord(entry, data);
  return offset;
}

// Neither the entry nor the offset is checked against the local records, so a test can list a file
// under other values, twice, or at a wrong place.
void ZipBytes::AddCentral(const Entry& entry, uint64_t offset) {
  Put32(central_, 0x02014b50);
  Put16(central_, 0x0314);  // made on Unix
  Put16(central_, 20);
  Put16(central_, 0);
  Put16(central_, entry.method);
  Put32(central_, 0);
  Put32(central_, entry.crc);
  Put32(central_, entry.compressedSize);
  Put32(central_, entry.size);
  Put16(central_, entry.name.size());
  Put16(central_, 0);  // extra
  Put16(central_, 0);  // comment
  Put16(central_, 0);  // disk
  Put16(central_, 0);  // internal attributes
  // The mode goes into the upper 16 bits: 0100644, or 0x81a4, becomes 0x81a40000.
  Put32(central_, static_cast<uint64_t>(entry.mode) << 16);
  Put32(central_, offset);
  central_ += entry.name;
  ++count_;
}

uint64_t ZipBytes::AddStored(const std::string& name, const std::string& data) {
  const Entry entry = StoredEntry(name, data);
  const uint64_t offset = AddLocal(entry, data);
  AddCentral(entry, offset);
  return offset;
}

// The checksum is that of the unpacked data, while packed receives the bytes to store. A
// declaredSize of zero or more replaces the true size, and a negative one keeps it.
ZipBytes::Entry ZipBytes::DeflatedEntry(const std::string& name, const std::string& data,
                                        std::string& packed, int64_t declaredSize) {
  Entry entry;
  entry.name = name;
  entry.method = 8;
  entry.crc = Crc(data);
  packed = Deflate(data);
  entry.compressedSize = packed.size();
  entry.size = declaredSize >= 0 ? static_cast<uint64_t>(declaredSize) : data.size();
  return entry;
}

uint64_t ZipBytes::AddDeflated(const std::string& name, const std::string& data,
                               int64_t declaredSize) {
  std::string packed;
  const Entry entry = DeflatedEntry(name, data, packed, declaredSize);
  const uint64_t offset = AddLocal(entry, packed);
  AddCentral(entry, offset);
  return offset;
}

std::string ZipBytes::Finish(bool zip64End, int64_t declaredCount) const {
  // A negative declaredCount means the true number of central entries.
  const uint64_t count = declaredCount >= 0 ? static_cast<uint64_t>(declaredCount) : count_;
  std::string out = bytes_ + central_;
  // The central directory follows the local records directly, so their total length is its offset.
  const uint64_t centralOffset = bytes_.size();
  if (zip64End) {
    const uint64_t recordOffset = out.size();
    Put32(out, 0x06064b50);
    // The fields after this one take 2 + 2 + 4 + 4 + 4 × 8 = 44 bytes.
    Put64(out, 44);  // size of the rest of the record
    Put16(out, 45);
    Put16(out, 45);
    Put32(out, 0);
    Put32(out, 0);
    Put64(out, count);
    Put64(out, count);
    Put64(out, central_.size());
    Put64(out, centralOffset);
    Put32(out, 0x07064b50);  // locator
    Put32(out, 0);
    // The locator gives the start of the ZIP64 record, which is why recordOffset was saved before
    // the record was written.
    Put64(out, recordOffset);
    Put32(out, 1);
  }
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  // Fields filled with ones tell a reader to take the value from the ZIP64 record. Without that
  // record the count is cut to 16 bits, so 65536 would be written as 0.
  Put16(out, zip64End ? 0xffff : count);
  Put16(out, zip64End ? 0xffff : count);
  Put32(out, zip64End ? 0xffffffff : central_.size());
  Put32(out, zip64End ? 0xffffffff : centralOffset);
  Put16(out, 0);
  return out;
}

void ZipBytes::WriteTo(const std::string& path, bool zip64End, int64_t declaredCount) const {
  WriteFile(path, Finish(zip64End, declaredCount));
}

}  // namespace zarvek::tools::testing
