#include "udif_writer.h"

#include <bzlib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

namespace zarvek::testing {
namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kChunkZero = 0x00000000;
constexpr uint32_t kChunkRaw = 0x00000001;
constexpr uint32_t kChunkZlib = 0x80000005;
constexpr uint32_t kChunkBzip2 = 0x80000006;
constexpr uint32_t kChunkEnd = 0xffffffff;
constexpr uint32_t kChecksumCrc32 = 2;
constexpr size_t kMishHeader = 0xcc;

using Bytes = std::vector<unsigned char>;

void Put32(Bytes& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
void Put64(Bytes& out, size_t at, uint64_t v) {
  Put32(out, at, static_cast<uint32_t>(v >> 32));
  Put32(out, at + 4, static_cast<uint32_t>(v));
}

struct Chunk {
  uint32_t type;
  uint64_t firstSector, sectors, offset, length;
};

bool Compress(UdifCompression mode, const Bytes& in, Bytes& out, uint32_t& type) {
  if (mode == UdifCompression::kZlib) {
    uLongf size = compressBound(in.size());
    out.resize(size);
    if (compress2(out.data(), &size, in.data(), in.size(), 6) != Z_OK) return false;
    out.resize(size);
    type = kChunkZlib;
  } else if (mode == UdifCompression::kBzip2) {
    unsigned int size = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
    out.resize(size);
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                 reinterpret_cast<char*>(const_cast<unsigned char*>(in.data())),
                                 static_cast<unsigned int>(in.size()), 9, 0, 0) != BZ_OK)
      return false;
    out.resize(size);
    type = kChunkBzip2;
  }
  if (mode == UdifCompression::kRaw || out.size() >= in.size()) {
    out = in;
    type = kChunkRaw;
  }
  return true;
}

Bytes MishTable(const std::vector<Chunk>& chunks, uint64_t sectors, uint32_t chunkSectors,
                uint32_t crc) {
  Bytes mish(kMishHeader + 40 * (chunks.size() + 1), 0);
  Put32(mish, 0x00, 0x6d697368);  // "mish"
  Put32(mish, 0x04, 1);
  Put64(mish, 0x10, sectors);
  Put32(mish, 0x20, chunkSectors);
  Put32(mish, 0x40, kChecksumCrc32);
  Put32(mish, 0x44, 32);
  Put32(mish, 0x48, crc);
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
  Put32(mish, at, kChunkEnd);
  Put64(mish, at + 8, sectors);
  Put64(mish, at + 24, end);
  return mish;
}

std::string Base64(const Bytes& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string PropertyList(const std::string& name, const Bytes& mish) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n\t<key>resource-fork</key>\n\t<dict>\n"
         "\t\t<key>blkx</key>\n\t\t<array>\n\t\t\t<dict>\n"
         "\t\t\t\t<key>Attributes</key>\n\t\t\t\t<string>0x0050</string>\n"
         "\t\t\t\t<key>CFName</key>\n\t\t\t\t<string>" + name + "</string>\n"
         "\t\t\t\t<key>Data</key>\n\t\t\t\t<data>" + Base64(mish) + "</data>\n"
         "\t\t\t\t<key>ID</key>\n\t\t\t\t<string>0</string>\n"
         "\t\t\t\t<key>Name</key>\n\t\t\t\t<string>" + name + "</string>\n"
         "\t\t\t</dict>\n\t\t</array>\n\t</dict>\n</dict>\n</plist>\n";
}

Bytes Trailer(uint64_t dataLength, uint32_t dataCrc, uint64_t xmlOffset, uint64_t xmlLength,
              uint32_t masterCrc, uint64_t sectors) {
  Bytes koly(512, 0);
  Put32(koly, 0x000, 0x6b6f6c79);  // "koly"
  Put32(koly, 0x004, 4);
  Put32(koly, 0x008, 512);
  Put32(koly, 0x00c, 1);  // flattened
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

}  // namespace

bool WriteUdif(const std::string& volumePath, const std::string& imagePath,
               const UdifOptions& options, std::string& error) {
  std::ifstream in(volumePath, std::ios::binary);
  std::ofstream out(imagePath, std::ios::binary | std::ios::trunc);
  if (!in || !out) {
    error = "cannot open " + (!in ? volumePath : imagePath);
    return false;
  }
  const size_t chunkBytes = static_cast<size_t>(options.chunkSectors) * kSector;
  std::vector<Chunk> chunks;
  uLong partitionCrc = crc32(0, nullptr, 0), dataCrc = crc32(0, nullptr, 0);
  uint64_t sector = 0, offset = 0;
  Bytes raw(chunkBytes), packed;
  while (in) {
    in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(chunkBytes));
    size_t got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    const size_t padded = (got + kSector - 1) / kSector * kSector;
    Bytes block(raw.begin(), raw.begin() + static_cast<long>(got));
    block.resize(padded, 0);
    partitionCrc = crc32(partitionCrc, block.data(), static_cast<uInt>(block.size()));
    const uint64_t sectors = padded / kSector;
    if (std::all_of(block.begin(), block.end(), [](unsigned char b) { return b == 0; })) {
      chunks.push_back({kChunkZero, sector, sectors, offset, 0});
    } else {
      uint32_t type = 0;
      if (!Compress(options.compression, block, packed, type)) {
        error = "compression failed";
        return false;
      }
      out.write(reinterpret_cast<const char*>(packed.data()), static_cast<std::streamsize>(packed.size()));
      dataCrc = crc32(dataCrc, packed.data(), static_cast<uInt>(packed.size()));
      chunks.push_back({type, sector, sectors, offset, packed.size()});
      offset += packed.size();
    }
    sector += sectors;
  }
  const Bytes mish = MishTable(chunks, sector, options.chunkSectors,
                               static_cast<uint32_t>(partitionCrc));
  const std::string xml = PropertyList(options.partitionName, mish);
  out.write(xml.data(), static_cast<std::streamsize>(xml.size()));
  unsigned char crcBytes[4] = {static_cast<unsigned char>(partitionCrc >> 24),
                               static_cast<unsigned char>(partitionCrc >> 16),
                               static_cast<unsigned char>(partitionCrc >> 8),
                               static_cast<unsigned char>(partitionCrc)};
  const uint32_t masterCrc = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), crcBytes, 4));
  const Bytes koly = Trailer(offset, static_cast<uint32_t>(dataCrc), offset, xml.size(),
                             masterCrc, sector);
  out.write(reinterpret_cast<const char*>(koly.data()), static_cast<std::streamsize>(koly.size()));
  out.close();
  if (!out) {
    error = "cannot write " + imagePath;
    return false;
  }
  return true;
}

}  // namespace zarvek::testing
