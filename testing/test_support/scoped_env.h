// Test support: environment variables set or unset for a scope, restored at its end.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace test_support {

// Variable name -> value; nullopt unsets the variable.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Applies changes while alive and restores every variable it touched (set again, or unset) when
// destroyed. Not thread-safe: the environment is the process's; use it where no other thread of
// the test reads the variables at the same time.
class ScopedEnv {
 public:
  explicit ScopedEnv(const EnvChanges& changes) {
    for (const auto& [name, value] : changes) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
      apply(name, value);
    }
  }
  // One variable; a null value unsets it.
  ScopedEnv(const char* name, const char* value)
      : ScopedEnv(EnvChanges{{name, value ? std::optional<std::string>(value) : std::nullopt}}) {}
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }

  EnvChanges saved_;
};

}  // namespace test_support
