#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace zarvek::testing {

// Sets one environment variable (or removes it, given std::nullopt) for the
// life of the object and puts the earlier state back when it goes, also when
// a failed assertion leaves the test early. The environment belongs to the
// process: use it on the test's thread while no worker reads it; child
// processes started meanwhile inherit the set value.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    Apply(value);
  }
  ~ScopedEnvironment() { Apply(saved_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  void Apply(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace zarvek::testing
