// Test helper: prints each argument on its own line as hexadecimal, so that
// a test can see exactly which arguments a command line delivered.
#include <cstdio>

int main(int argc, char** argv) {
  std::printf("%d\n", argc - 1);
  for (int i = 1; i < argc; ++i) {
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(argv[i]); *c; ++c)
      std::printf("%02x", *c);
    std::printf("\n");
  }
  return 0;
}
