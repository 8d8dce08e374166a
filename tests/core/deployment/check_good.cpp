// Values of good.json: a key ending in a double quote and an IV of
// backslashes must come through byte for byte.
#include <cstring>

#include "zarvek/deployment_settings.h"

int main() {
  using namespace zarvek::installer::deployment;
  const char* key = kProdEnvironment.appKey;
  if (std::strlen(key) != 32 || key[31] != '"' || key[0] != 'k') return 1;
  if (std::strlen(kEventLogIv) != 16 || kEventLogIv[0] != '\\') return 2;
  if (std::strcmp(kDevEnvironment.appKey, kTestEnvironment.appKey) != 0) return 3;
  return 0;
}
