/*
 * Copies the main bundle's path, identifier, version and channel into a plain struct. An absent
 * value becomes empty text; without a bundle, the struct is left as it was.
 */
#include "bundle_facts.h"

#include "platform/bundle.h"

namespace zarvek::sample {

bool ReadOwnBundleFacts(BundleFacts& facts) {
  const auto bundle = installer::platform::Bundle::mainBundle();
  if (!bundle) return false;
  facts.bundlePath = bundle->bundlePath();
  facts.identifier = bundle->bundleIdentifier().value_or("");
  facts.version = bundle->infoString("CFBundleShortVersionString").value_or("");
  facts.channel = bundle->infoString("ZarvekChannel").value_or("");
  return true;
}

}  // namespace zarvek::sample
