// zarvek_make_udif: builds a UDIF disk image of a folder (the sample's disk
// image, tests and benchmarks).
//
//   zarvek_make_udif [--raw|--bzip2] [--hfs-name] [--name VOLUME] FOLDER IMAGE.dmg
//
// The folder becomes an ISO 9660 + HFS+ volume (xorriso); --hfs-name names the
// partition Apple_HFS, as the platform's own images do.

#include <cstdio>
#include <string>
#include <unistd.h>

#include "udif_writer.h"
#include "volume_builder.h"

int main(int argc, char** argv) {
  zarvek::testing::UdifOptions options;
  std::string name = "Zarvek", folder, image;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--raw") options.compression = zarvek::testing::UdifCompression::kRaw;
    else if (arg == "--bzip2") options.compression = zarvek::testing::UdifCompression::kBzip2;
    else if (arg == "--hfs-name") options.partitionName = "disk image (Apple_HFS : 1)";
    else if (arg == "--name" && i + 1 < argc) name = argv[++i];
    else if (folder.empty()) folder = arg;
    else image = arg;
  }
  if (folder.empty() || image.empty()) {
    std::fputs("usage: zarvek_make_udif [--raw|--bzip2] [--hfs-name] [--name VOLUME] FOLDER IMAGE.dmg\n",
               stderr);
    return 2;
  }
  const std::string volume = image + ".volume";
  std::string error;
  const bool ok = zarvek::testing::BuildHybridVolume(folder, name, volume, error) &&
                  zarvek::testing::WriteUdif(volume, image, options, error);
  unlink(volume.c_str());
  if (!ok) {
    std::fprintf(stderr, "zarvek_make_udif: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
