// Prints the main bundle's path, identifier and config resource, one per
// line, or "none" when the executable is not inside a bundle.
#include <iostream>

#include "platform/bundle.h"

int main() {
  using zarvek::installer::platform::Bundle;
  auto bundle = Bundle::mainBundle();
  if (!bundle) {
    std::cout << "none\n";
    return 0;
  }
  std::cout << bundle->bundlePath() << "\n"
            << bundle->bundleIdentifier().value_or("<no identifier>") << "\n"
            << bundle->pathForResource("config", "plist").value_or("<no config>") << "\n";
  return 0;
}
