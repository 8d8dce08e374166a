// The test build's default target identifier, linked only into
// zarvek-installer-test-hooks (never into the product executable): when the
// environment names one in ZARVEK_TARGET_IDENTIFIER, a fresh installation
// looks for running copies of that identifier instead of the product's, so
// that a test run never asks about, nor ends, a copy of the application that
// a person (or another checkout) has running on the same machine.
#include <cstdlib>

#include "platform/runtime_settings.h"

namespace zarvek::installer {
namespace {

constexpr char kTargetIdentifierVariable[] = "ZARVEK_TARGET_IDENTIFIER";

bool ApplyTargetIdentifier() {
  const char* identifier = std::getenv(kTargetIdentifierVariable);
  if (identifier == nullptr || *identifier == '\0') return false;
  platform::RuntimeSettings settings = platform::GetRuntimeSettings();
  settings.defaultTargetIdentifier = identifier;
  platform::SetRuntimeSettings(settings);
  return true;
}

// Before main, which keeps the settings it does not set itself.
[[maybe_unused]] const bool kTargetIdentifierApplied = ApplyTargetIdentifier();

}  // namespace
}  // namespace zarvek::installer
