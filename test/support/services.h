#pragma once

#include <string>

namespace portix::test {

// The value of an environment variable that scripts/services exported for the tests
// (PORTIX_TEST_*). A missing variable fails the current test with a message that says how to
// start the servers, and returns an empty text.
std::string RequireEnv(const char* name);

// The value of an environment variable, or `fallback` when it is unset or empty.
std::string EnvOr(const char* name, std::string fallback);

}  // namespace portix::test
