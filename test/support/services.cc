/*
 * Reads the variables that point tests at the shared servers. Both functions treat an empty
 * variable as unset, and RequireEnv's failure is non-fatal, so the test goes on with an empty
 * value.
 */
#include "test/support/services.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace portix::test {

std::string RequireEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << "environment variable " << name
                  << " is not set: run the tests through scripts/test, or run `scripts/services "
                     "start` and export build/test-services.env";
    return {};
  }
  return v;
}

std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return (v == nullptr || *v == '\0') ? fallback : std::string(v);
}

}  // namespace portix::test
