/*
 * Turns a plain volume file into a UDIF image: a data fork of chunks, an XML property list that
 * describes them, and a 512-byte trailer that locates both. WriteUdif sends each partition through
 * AppendPartition, which writes its chunks and moves on a fork position and data checksum shared
 * by the partitions. The order is fixed: the list and trailer hold offsets, sizes and checksums
 * that are known only once the chunks are written. Numbers in the tables are big-endian, and
 * sectors are 512 bytes.
 */
#include "udif_writer.h"

#include <bzlib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace zarvek::testing {
namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kChunkZero = 0x00000000;
constexpr uint32_t kChunkRaw = 0x00000001;
constexpr uint32_t kChunkIgnore = 0x00000002;
constexpr uint32_t kChunkZlib = 0x80000005;
constexpr uint32_t kChunkBzip2 = 0x80000006;
constexpr uint32_t kChunkEnd = 0xffffffff;
constexpr uint32_t kChecksumCrc32 = 2;
constexpr size_t kMishHeader = 0xcc;

using Bytes = std::vector<unsigned char>;

// Writes the high byte first: 0x6d697368 becomes 6d 69 73 68. out must already reach at + 4, since
// nothing here grows it.
void Put32(Bytes& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
void Put64(Bytes& out, size_t at, uint64_t v) {
  Put32(out, at, static_cast<uint32_t>(v >> 32));
  Put32(out, at + 4, static_cast<uint32_t>(v));
}

// A run of sectors. firstSector counts from the start of the partition, not of the disk; sectors
// is the unpacked size, and length is the stored size in bytes, 0 for zero and ignored runs.
struct Chunk {
  uint32_t type;
  uint64_t firstSector, sectors, offset, length;  // offset: from the table's data offset
};

// One blkx entry: where its sectors sit on the disk and its data in the fork.
struct Partition {
  std::string name;
  int id = 0;
  uint64_t firstSector = 0, sectors = 0;
  uint64_t dataOffset = 0;
  std::vector<Chunk> chunks;
  uint32_t crc = 0;  // CRC-32 of the partition's sectors
};

constexpr uint64_t kMapSectors = 63;   // the Apple partition map's own partition
constexpr uint64_t kFreeSectors = 10;  // free space after the volume

bool Compress(UdifCompression mode, const Bytes& in, Bytes& out, uint32_t& type) {
  if (mode == UdifCompression::kZlib) {
    uLongf size = compressBound(in.size());
    out.resize(size);
    if (compress2(out.data(), &size, in.data(), in.size(), 6) != Z_OK) return false;
    out.resize(size);
    type = kChunkZlib;
  } else if (mode == UdifCompression::kBzip2) {
    // bzip2 asks for room of 1% more than the input plus 600 bytes: 262144 bytes of input give
    // 265365.
    unsigned int size = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
    out.resize(size);
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                 reinterpret_cast<char*>(const_cast<unsigned char*>(in.data())),
                                 static_cast<unsigned int>(in.size()), 9, 0, 0) != BZ_OK)
      return false;
    out.resize(size);
    type = kChunkBzip2;
  }
  // Compressed data that is not smaller than the input is dropped, a tie included, so one table
  // may mix raw and compressed chunks.
  if (mode == UdifCompression::kRaw || out.size() >= in.size()) {
    out = in;
    type = kChunkRaw;
  }
  return true;
}

Bytes MishTable(const Partition& part, uint32_t chunkSectors) {
  const std::vector<Chunk>& chunks = part.chunks;
  // The extra entry is the end marker: two chunks make 204 + 40 * 3 = 324 bytes.
  Bytes mish(kMishHeader + 40 * (chunks.size() + 1), 0);
  Put32(mish, 0x00, 0x6d697368);  // "mish"
  Put32(mish, 0x04, 1);
  Put64(mish, 0x08, part.firstSector);
  Put64(mish, 0x10, part.sectors);
  Put64(mish, 0x18, part.dataOffset);
  Put32(mish, 0x20, chunkSectors);
  Put32(mish, 0x40, kChecksumCrc32);
  Put32(mish, 0x44, 32);
  Put32(mish, 0x48, part.crc);
  Put32(mish, 0xc8, static_cast<uint32_t>(chunks.size() + 1));
  size_t at = kMishHeader;
  uint64_t end = 0;
  for (const Chunk& c : chunks) {
    Put32(mish, at, c.type);
    Put64(mish, at + 8, c.firstSector);
    Put64(mish, at + 16, c.sectors);
    Put64(mish, at + 24, c.offset);
    Put64(mish, at + 32, c.length);
    end = c.offset + c.length;
    at += 40;
  }
  // The end marker points just past the last sector and the last stored byte. end is right even
  // after a closing zero run, because such a run carries the current offset and length 0.
  Put32(mish, at, kChunkEnd);
  Put64(mish, at + 8, part.sectors);
  Put64(mish, at + 24, end);
  return mish;
}

std::string Base64(const Bytes& data) {
  // EVP_EncodeBlock writes 4 characters for each 3 bytes or part of them, then a terminating zero
  // that its result does not count. A table of 284 bytes gives 380 characters and needs a buffer
  // of 381.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string PropertyList(const std::vector<Partition>& parts, uint32_t chunkSectors) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n\t<key>resource-fork</key>\n\t<dict>\n"
      "\t\t<key>blkx</key>\n\t\t<array>\n";
  for (const Partition& part : parts) {
    xml += "\t\t\t<dict>\n"
           "\t\t\t\t<key>Attributes</key>\n\t\t\t\t<string>0x0050</string>\n"
           "\t\t\t\t<key>CFName</key>\n\t\t\t\t<string>" + part.name + "</string>\n"
           "\t\t\t\t<key>Data</key>\n\t\t\t\t<data>" + Base64(MishTable(part, chunkSectors)) +
           "</data>\n"
           "\t\t\t\t<key>ID</key>\n\t\t\t\t<string>" + std::to_string(part.id) + "</string>\n"
           "\t\t\t\t<key>Name</key>\n\t\t\t\t<string>" + part.name + "</string>\n"
           "\t\t\t</dict>\n";
  }
  return xml + "\t\t</array>\n\t</dict>\n</dict>\n</plist>\n";
}

Bytes Trailer(uint64_t dataLength, uint32_t dataCrc, uint64_t xmlOffset, uint64_t xmlLength,
              uint32_t masterCrc, uint64_t sectors) {
  Bytes koly(512, 0);
  Put32(koly, 0x000, 0x6b6f6c79);  // "koly"
  Put32(koly, 0x004, 4);
  Put32(koly, 0x008, 512);
  Put32(koly, 0x00c, 1);  // flattened
  // The fork starts at byte 0 of the image, so only its length is filled in.
  Put64(koly, 0x020, dataLength);
  Put32(koly, 0x038, 1);  // segment 1 of 1
  Put32(koly, 0x03c, 1);
  RAND_bytes(koly.data() + 0x040, 16);
  Put32(koly, 0x050, kChecksumCrc32);
  Put32(koly, 0x054, 32);
  Put32(koly, 0x058, dataCrc);
  Put64(koly, 0x0d8, xmlOffset);
  Put64(koly, 0x0e0, xmlLength);
  Put32(koly, 0x160, kChecksumCrc32);
  Put32(koly, 0x164, 32);
  Put32(koly, 0x168, masterCrc);
  Put32(koly, 0x1e8, 1);  // device image
  Put64(koly, 0x1ec, sectors);
  return koly;
}

// Appends the partition read from `in` to the data fork `out` (at byte
// `fork` of it) in chunks of options.chunkSectors: all-zero chunks as zero
// chunks, others compressed (raw when compression does not pay). `ignore`
// writes every chunk as an ignored run instead (free space).
bool AppendPartition(std::istream& in, const UdifOptions& options, bool ignore,
                     std::ofstream& out, uint64_t& fork, uLong& dataCrc, Partition& part,
                     std::string& error) {
  // chunkSectors must be above zero: with 0 the first read would return nothing and the partition
  // would end up empty.
  const size_t chunkBytes = static_cast<size_t>(options.chunkSectors) * kSector;
  uLong crc = crc32(0, nullptr, 0);
  uint64_t sector = 0, offset = 0;
  Bytes raw(chunkBytes), packed;
  part.dataOffset = fork;
  while (in) {
    in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(chunkBytes));
    // A short last read puts the stream in a failed state but still delivers its bytes, so they
    // are handled before the loop condition ends the work.
    size_t got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    // Rounds up to whole sectors, filled with zeros: 700 bytes become 1024.
    const size_t padded = (got + kSector - 1) / kSector * kSector;
    Bytes block(raw.begin(), raw.begin() + static_cast<long>(got));
    block.resize(padded, 0);
    // This checksum covers the unpacked, padded sectors, zero and ignored runs included, while
    // dataCrc covers the bytes as stored in the fork.
    crc = crc32(crc, block.data(), static_cast<uInt>(block.size()));
    const uint64_t sectors = padded / kSector;
    if (ignore) {
      part.chunks.push_back({kChunkIgnore, sector, sectors, offset, 0});
    } else if (std::all_of(block.begin(), block.end(), [](unsigned char b) { return b == 0; })) {
      part.chunks.push_back({kChunkZero, sector, sectors, offset, 0});
    } else {
      uint32_t type = 0;
      if (!Compress(options.compression, block, packed, type)) {
        error = "compression failed";
        return false;
      }
      out.write(reinterpret_cast<const char*>(packed.data()), static_cast<std::streamsize>(packed.size()));
      dataCrc = crc32(dataCrc, packed.data(), static_cast<uInt>(packed.size()));
      part.chunks.push_back({type, sector, sectors, offset, packed.size()});
      // Only stored bytes move the offset. A chunk of 1000 bytes, a zero run and a chunk of 400
      // bytes get offsets 0, 1000 and 1000, and the fork grows by 1400.
      offset += packed.size();
    }
    sector += sectors;
  }
  part.sectors = sector;
  part.crc = static_cast<uint32_t>(crc);
  fork += offset;
  return true;
}

// Sector 0 of a partitioned disk: the driver descriptor map ("ER").
std::string DriverDescriptorMap(uint64_t diskSectors) {
  Bytes ddm(kSector, 0);
  ddm[0] = 'E';
  ddm[1] = 'R';
  // The sector size as two big-endian bytes: 512 >> 8 is 2, and the next byte stays 0.
  ddm[2] = kSector >> 8;
  Put32(ddm, 4, static_cast<uint32_t>(diskSectors));
  return std::string(ddm.begin(), ddm.end());
}

// Sectors 1-63: the Apple partition map ("PM" entries) of the map itself,
// the volume (from sector 64) and the free space after it.
std::string ApplePartitionMap(uint64_t volumeSectors) {
  struct Entry {
    uint64_t start, count;
    const char* name;
    const char* type;
  };
  // With a volume of 1000 sectors the map takes sectors 1 to 63, the volume 64 to 1063 and the
  // free space 1064 to 1073. Sector 0 makes it 1074, the total that WriteUdif passes to
  // DriverDescriptorMap.
  const Entry entries[] = {
      {1, kMapSectors, "Apple", "Apple_partition_map"},
      {1 + kMapSectors, volumeSectors, "disk image", "Apple_HFS"},
      {1 + kMapSectors + volumeSectors, kFreeSectors, "", "Apple_Free"},
  };
  Bytes map(kMapSectors * kSector, 0);
  size_t at = 0;
  for (const Entry& e : entries) {
    map[at] = 'P';
    map[at + 1] = 'M';
    // Each entry repeats the number of entries, so this 3 must follow the array above.
    Put32(map, at + 4, 3);
    Put32(map, at + 8, static_cast<uint32_t>(e.start));
    Put32(map, at + 12, static_cast<uint32_t>(e.count));
    // Copied without a terminating zero, which the zeroed buffer supplies. The name has to fit in
    // the 32 bytes before the type at 48.
    std::copy_n(e.name, std::char_traits<char>::length(e.name), map.begin() + at + 16);
    std::copy_n(e.type, std::char_traits<char>::length(e.type), map.begin() + at + 48);
    Put32(map, at + 84, static_cast<uint32_t>(e.count));  // data area: the whole partition
    Put32(map, at + 88, 0x37);                            // valid, allocated, readable, writable
    at += kSector;
  }
  return std::string(map.begin(), map.end());
}

}  // namespace

bool WriteUdif(const std::string& volumePath, const std::string& imagePath,
               const UdifOptions& options, std::string& error) {
  std::ifstream in(volumePath, std::ios::binary | std::ios::ate);
  std::ofstream out(imagePath, std::ios::binary | std::ios::trunc);
  if (!in || !out) {
    error = "cannot open " + (!in ? volumePath : imagePath);
    return false;
  }
  // The file was opened at its end, so tellg gives the size. Rounding up matches the padding in
  // AppendPartition, so the map, written before the volume is read, states the same sector count.
  const uint64_t volumeSectors = (static_cast<uint64_t>(in.tellg()) + kSector - 1) / kSector;
  in.seekg(0);

  std::vector<Partition> parts;
  uLong dataCrc = crc32(0, nullptr, 0);
  uint64_t fork = 0, sector = 0;
  // Each partition starts where the last one ended, so the order of the calls is the layout of the
  // disk.
  auto append = [&](std::istream& source, std::string name, int id, bool ignore) {
    Partition part;
    part.name = std::move(name);
    part.id = id;
    part.firstSector = sector;
    if (!AppendPartition(source, options, ignore, out, fork, dataCrc, part, error)) return false;
    sector += part.sectors;
    parts.push_back(std::move(part));
    return true;
  };
  if (options.partitionMap) {
    std::istringstream ddm(DriverDescriptorMap(1 + kMapSectors + volumeSectors + kFreeSectors));
    std::istringstream map(ApplePartitionMap(volumeSectors));
    std::istringstream free(std::string(kFreeSectors * kSector, '\0'));
    if (!append(ddm, "Driver Descriptor Map (DDM : 0)", -1, false) ||
        !append(map, "Apple (Apple_partition_map : 1)", 0, false) ||
        !append(in, options.partitionName, 1, false) ||
        !append(free, " (Apple_Free : 3)", 2, true))
      return false;
  } else if (!append(in, options.partitionName, 0, false)) {
    return false;
  }
  // One zero run claims the extra sectors while the image stores nothing for them. sector grows
  // too, so the trailer's total agrees. This must come before PropertyList, which builds the
  // tables from parts.
  if (options.declaredZeroSectors > 0 && !options.partitionMap) {
    Partition& part = parts.back();
    const uint64_t end =
        part.chunks.empty() ? 0 : part.chunks.back().offset + part.chunks.back().length;
    part.chunks.push_back({kChunkZero, part.sectors, options.declaredZeroSectors, end, 0});
    part.sectors += options.declaredZeroSectors;
    sector += options.declaredZeroSectors;
  }

  const std::string xml = PropertyList(parts, options.chunkSectors);
  out.write(xml.data(), static_cast<std::streamsize>(xml.size()));
  // The master checksum: CRC-32 over every partition's CRC-32, big-endian.
  Bytes crcBytes;
  // Each partition adds four bytes, so four partitions give 16 bytes to checksum. Even a single
  // partition gets a CRC of its CRC here, not its own value.
  for (const Partition& part : parts)
    for (int shift = 24; shift >= 0; shift -= 8)
      crcBytes.push_back(static_cast<unsigned char>(part.crc >> shift));
  const uint32_t masterCrc = static_cast<uint32_t>(
      crc32(crc32(0, nullptr, 0), crcBytes.data(), static_cast<uInt>(crcBytes.size())));
  // fork is passed twice: it is the length of the data and, as the list follows the data directly,
  // also the offset of the list.
  const Bytes koly = Trailer(fork, static_cast<uint32_t>(dataCrc), fork, xml.size(), masterCrc,
                             sector);
  out.write(reinterpret_cast<const char*>(koly.data()), static_cast<std::streamsize>(koly.size()));
  // Closing writes out what is still buffered, and a stream stays failed once a write fails, so
  // one test after it covers the writes above.
  out.close();
  if (!out) {
    error = "cannot write " + imagePath;
    return false;
  }
  return true;
}

}  // namespace zarvek::testing
