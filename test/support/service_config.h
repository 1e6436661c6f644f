#pragma once

// Pieces of a working service configuration for black-box tests and benchmarks.

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>

#include "test/support/free_port.h"

namespace portix::test {

// The enciphered form of an initial password as the service's `application.user.init_password`
// expects it: Base64 of the hex text of AES-128-ECB (PKCS #7) under `key` zero-padded to 16
// bytes, the same as `printf plain | openssl enc -aes-128-ecb -nosalt -K <key as hex> | xxd -p`.
std::string EncipherPassword(std::string_view plain, std::string_view key);

// A working service configuration as a YAML tree, for tests to adjust before writing it out:
// `listen_on` 127.0.0.1:<port>; `database` on the shared test MariaDB (PORTIX_TEST_MYSQL_*)
// with the database `database`; `redis.host` the shared test Redis; `application.user` with
// `password_key` and the initial password "dev-pass" enciphered under it.
YAML::Node WorkingConfig(int port, std::string_view database,
                         std::string_view password_key = "e2e-key");

// The YAML text of a configuration tree.
std::string ToYaml(const YAML::Node& config);

}  // namespace portix::test
