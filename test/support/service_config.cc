/*
 * Builds the YAML configuration the service under test reads. WorkingConfig fills in the listen
 * address and the database and Redis settings from the exported test-server variables, and adds an
 * initial password enciphered by EncipherPassword. ToYaml turns the tree into the text of a file.
 */
#include "test/support/service_config.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "test/support/services.h"

namespace portix::test {

std::string EncipherPassword(std::string_view plain, std::string_view key) {
  // The key is cut or zero-filled to the 16 bytes AES-128 needs: a 7-byte key leaves bytes 7 to 15
  // zero.
  unsigned char k[16] = {};
  std::copy_n(key.data(), std::min<size_t>(key.size(), 16), k);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, k, nullptr);
  // Padding adds at most one block, so 16 bytes beyond the input always suffice.
  std::vector<unsigned char> out(plain.size() + 16);
  int n1 = 0;
  int n2 = 0;
  EVP_EncryptUpdate(ctx.get(), out.data(), &n1,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2);
  std::string hex;
  hex.reserve(static_cast<size_t>(n1 + n2) * 2);
  for (int i = 0; i < n1 + n2; ++i) hex += fmt::format("{:02x}", out[static_cast<size_t>(i)]);
  // Each 3 input bytes give 4 Base64 characters, plus one for the terminating zero that
  // EVP_EncodeBlock writes. "dev-pass" gives one 16-byte block, 32 hex characters and 44 Base64
  // ones, and the buffer holds 45.
  std::string b64(4 * ((hex.size() + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  reinterpret_cast<const unsigned char*>(hex.data()),
                                  static_cast<int>(hex.size()));
  b64.resize(static_cast<size_t>(len));
  return b64;
}

YAML::Node WorkingConfig(int port, std::string_view database, std::string_view password_key) {
  YAML::Node c;
  c["listen_on"] = fmt::format("127.0.0.1:{}", port);
  // `db` refers into `c`, so setting its keys fills the tree that is returned.
  YAML::Node db = c["database"];
  db["driver"] = "mysql";
  db["host"] = RequireEnv("PORTIX_TEST_MYSQL_HOST");
  db["port"] = RequireEnv("PORTIX_TEST_MYSQL_PORT");
  db["database"] = std::string(database);
  db["username"] = RequireEnv("PORTIX_TEST_MYSQL_USER");
  db["password"] = RequireEnv("PORTIX_TEST_MYSQL_PASSWORD");
  c["redis"]["host"] = RequireEnv("PORTIX_TEST_REDIS_ADDR");
  YAML::Node user = c["application"]["user"];
  user["password_key"] = std::string(password_key);
  user["init_password"] = EncipherPassword("dev-pass", password_key);
  return c;
}

std::string ToYaml(const YAML::Node& config) {
  YAML::Emitter out;
  out << config;
  // A line break is appended so the written file ends with one.
  return std::string(out.c_str()) + "\n";
}

}  // namespace portix::test
