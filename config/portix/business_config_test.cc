/*
 * Tests decodePassword against fixed vectors and exact error texts, and NewBusinessConfig on
 * defaults, switches, digests and failures. It also follows the path from a YAML file, environment
 * and flags through conf::Load into GetBusinessConfig. Table-driven tests run each case under
 * SCOPED_TRACE so a failure names its case. The loaded tests write the YAML into a fresh temporary
 * directory per test and read environment variables from a map, not the process environment.
 */
#include "config/portix/business_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "config/portix/config.h"
#include "pkg/conf/loader.h"

namespace portix::config {
namespace {

// Vectors made with:
//   printf '<plain>' | openssl enc -aes-<bits>-ecb -nosalt -K <key as hex, zero-padded> [-nopad]
//     | xxd -p | tr -d '\n' | base64 -w0
constexpr const char* kDevPass128 = "ZjFeJrraHvLlZuvtLpK8OHMjXUWyIXNcMjXlKWQ3ZoD=";  // key "secret"

// Successful decodes covering key padding, letter case of the hex digits, each AES key size, key
// truncation, unpadding edge cases and line breaks.
TEST(DecodePasswordTest, Vectors) {
  struct Case {
    const char* name;
    std::string encrypted;
    std::string key;
    std::string password;
  };
  // The last case shows that only the count byte is checked: a wrong key whose final plaintext
  // byte fits the length yields garbage, not an error.
  const Case cases[] = {
      {"aes-128, short key", kDevPass128, "secret", "dev-pass"},
      {"short key equals its zero-padded form", kDevPass128, std::string("secret") + '\0' + '\0',
       "dev-pass"},
      {"upper-case hex", "RjMAMotQAbONZptOWqY9NPYzRORXUAQEAvBKDPV9XbL=", "secret", "dev-pass"},
      {"empty key is sixteen zero bytes", "Y2ZkOWQ0OGM4NjUxMDRlOGQ2Zjg5NGIxNGFiYzU2Mjk=", "",
       "dev-pass"},
      {"aes-192", "OWQxMmMxNmFmYTkzZWNkZjQxZjA1YTRiMzcwNzYyYzU=", "0123456789abcdefghij",
       "hello world"},
      {"aes-256, two blocks",
       "YzM1Mzc4ZGQ2MGFhYTkzMDk1NzhjYTlhOWI4NjIzY2RkMjQxNTRhMjBmODdjMTU2NTBhNDg3MzI2YmRiNTE0NA==",
       "0123456789abcdefghijklmnopqrst", "a longer password!"},
      {"key of 40 bytes is cut to 32", "NjA0YTc1ZWYyMjI4MTEzN2JiMmE3M2E1MzU3OTM3Yjg=",
       "0123456789abcdefghijklmnopqrstuvWXYZ1234", "pw40"},
      {"sixteen bytes of 16 give the empty password",
       "NDIgZvNkVvmzMgadIaSfYWEvEPVqOIBeQOWtHWM1DRW=", "secret", ""},
      {"a final zero byte removes nothing", "ODg3NDk1NmQzMGVjMjkzYWViMjExMTQ0ZmY1ZWMzNjc=",
       "secret", std::string("abcdefghijklmno") + '\0'},
      {"line breaks in the Base64 text are skipped",
       "ZjFeJrraHvLlZuvtLpK8OHMj\nXUWyIXNcMjXlKWQ3ZoD=\r\n", "secret", "dev-pass"},
      {"wrong key with a small last byte gives a wrong password", kDevPass128, "other",
       std::string("\x87\x1e\x83\xe9\xa9\xa6\x5a\x08\x4e\xf9\x79\x95\xec\xb2\x65", 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> out = decodePassword(c.encrypted, c.key);
    // ASSERT ends the case here, so *out is never read from an error result.
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, c.password);
  }
}

// Each case asserts the full message, which pins both the wrapping prefix and the offset or length
// inside it.
TEST(DecodePasswordTest, Failures) {
  struct Case {
    const char* name;
    std::string encrypted;
    std::string key;
    std::string error;
  };
  // Base64 offsets: '@' fails at 0, and '-' at 2 because it is outside the standard alphabet. A
  // missing '=' fails at the text length (6), and data after a padded quantum at its index (4).
  // The empty text passes every stage as nothing and fails only at unpadding.
  const Case cases[] = {
      {"empty text", "", "secret", "decrypt failed: UnPadding error"},
      {"wrong key", kDevPass128, "wrong", "decrypt failed: UnPadding error"},
      {"not base64", "@@@@", "secret", "base64 decode failed: illegal base64 data at input byte 0"},
      {"url alphabet", "ab-_", "secret",
       "base64 decode failed: illegal base64 data at input byte 2"},
      {"missing padding", "YWJjZA", "secret",
       "base64 decode failed: illegal base64 data at input byte 6"},
      {"data after padding", "YQ==YQ==", "secret",
       "base64 decode failed: illegal base64 data at input byte 4"},
      {"not hex", "eno=", "secret",
       "incorrect encrypted string: the byte at offset 0 is not a hexadecimal digit"},
      {"odd hex", "YWJj", "secret",
       "incorrect encrypted string: the hexadecimal text has an odd number of digits (3)"},
      {"partial block", "NjE2MjYz", "secret",
       "decrypt failed: the ciphertext is 3 bytes long, not a whole number of 16-byte blocks"},
      {"fifteen bytes", "MDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAw", "secret",
       "decrypt failed: the ciphertext is 15 bytes long, not a whole number of 16-byte blocks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> out = decodePassword(c.encrypted, c.key);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.error);
  }
}

// A user whose initial password deciphers with the key "secret". All other fields keep their
// defaults.
UserSyncConfig DevUser() {
  UserSyncConfig user;
  user.InitPassword = kDevPass128;
  user.PasswordKey = "secret";
  return user;
}

// Only User is passed, so the organization and cloud values come from NewBusinessConfig's static
// defaults. EncryptType 1 gives the name "md5" and an unsalted digest.
TEST(BusinessConfigTest, BuildsFromDefaults) {
  const UserSyncConfig user = DevUser();
  Result<BusinessConfig> bc = NewBusinessConfig({.User = &user});
  ASSERT_TRUE(bc.has_value()) << bc.error().message();
  EXPECT_EQ(bc->DefaultUserEncrypt.Algorithm, "md5");
  EXPECT_EQ(bc->DefaultUserEncrypt.Encrypted, "0dc229c97872de2439a434523835989e");
  EXPECT_FALSE(bc->DefaultUserEncrypt.Salt.has_value());
  EXPECT_FALSE(bc->DispatchUserToUserGroup.has_value());
  // True because DisableAllowPartialSuccess defaults to false.
  EXPECT_TRUE(bc->AllowPartialSuccess);
  EXPECT_FALSE(bc->EnableSSO);
  EXPECT_EQ(bc->DomainOrganizationName, std::vector<std::string>{"vdi"});
  EXPECT_EQ(bc->RootOrganization.ID, "1");
  EXPECT_EQ(bc->RootOrganization.Name, "root");
  EXPECT_EQ(bc->DefaultOrganizationCreateByUserId, "1");
  EXPECT_EQ(bc->DefaultOrganizationCreateByUsername, "admin");
  EXPECT_EQ(bc->UserDefaultOsShell, "/bin/bash");
  EXPECT_EQ(bc->UserDefaultDSName, "QVD");
  EXPECT_EQ(bc->UserDefaultFromid, "qvd");
  EXPECT_EQ(bc->DefaultStartUidNumber, 200000);
  EXPECT_EQ(bc->DefaultMaxUidNumber, 2147483647);
  EXPECT_EQ(bc->UidNumberCalculateType, 0);
  EXPECT_EQ(bc->GetNextUidNumberIndex, "0");
}

// Turns every switch on and sets each section, running once per digest type. The same user is
// reused with only EncryptType changed.
TEST(BusinessConfigTest, SwitchesAndDigests) {
  UserSyncConfig user = DevUser();
  OrganizationSyncConfig org;
  org.RootOrganizationId = "r";
  CloudPlatformConfig cloud;
  cloud.DomainOrganizationName = {"a", "b"};

  struct Case {
    int64_t encrypt_type;
    const char* algorithm;
    const char* digest;
  };
  // Type 2 is named "md52". The sm3 digest is upper-case hex, while the md5 ones are lower-case.
  const Case cases[] = {
      {2, "md52", "97d2cfdd26eb0c3f2b2cd9530e55c8b8"},
      {3, "sm3", "CD0D79260564D72542374C41868869F7AEED49777A1D3AC8CAEC5B756F15664A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm);
    user.EncryptType = c.encrypt_type;
    Result<BusinessConfig> bc = NewBusinessConfig({.DispatchUserToDefaultGroup = true,
                                                   .DisableAllowPartialSuccess = true,
                                                   .SsoEnable = true,
                                                   .Organization = &org,
                                                   .User = &user,
                                                   .CloudPlatform = &cloud});
    ASSERT_TRUE(bc.has_value()) << bc.error().message();
    EXPECT_EQ(bc->DefaultUserEncrypt.Algorithm, c.algorithm);
    EXPECT_EQ(bc->DefaultUserEncrypt.Encrypted, c.digest);
    ASSERT_TRUE(bc->DispatchUserToUserGroup.has_value());
    EXPECT_EQ(bc->DispatchUserToUserGroup->ID, "");  // no default_group_id set
    EXPECT_FALSE(bc->AllowPartialSuccess);
    EXPECT_TRUE(bc->EnableSSO);
    EXPECT_EQ(bc->RootOrganization.ID, "r");
    EXPECT_EQ(bc->DomainOrganizationName, (std::vector<std::string>{"a", "b"}));
  }
}

// Every failure passes through both wrapping levels. Type 4 yields a name but no digest, while 0
// and 9 have no name and print as EncryptAlgorithm(n).
TEST(BusinessConfigTest, Failures) {
  struct Case {
    const char* name;
    std::string init_password;
    std::string key;
    int64_t encrypt_type;
    std::string error;
  };
  // An empty password and key still reach AES: the empty text decodes to nothing and fails at
  // unpadding. "not base64!" fails at byte 3, the space.
  const Case cases[] = {
      {"no initial password", "", "", 1,
       "decrypt init-password failed: decrypt failed: UnPadding error"},
      {"bad base64", "not base64!", "secret", 1,
       "decrypt init-password failed: base64 decode failed: illegal base64 data at input byte 3"},
      {"wrong key", kDevPass128, "wrong", 1,
       "decrypt init-password failed: decrypt failed: UnPadding error"},
      {"name without digest", kDevPass128, "secret", 4,
       "encrypt init-password failed: none-supported encrypt type: api.ru_tam"},
      {"unknown type", kDevPass128, "secret", 9,
       "encrypt init-password failed: none-supported encrypt type: EncryptAlgorithm(9)"},
      {"type zero", kDevPass128, "secret", 0,
       "encrypt init-password failed: none-supported encrypt type: EncryptAlgorithm(0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserSyncConfig user;
    user.InitPassword = c.init_password;
    user.PasswordKey = c.key;
    user.EncryptType = c.encrypt_type;
    Result<BusinessConfig> bc = NewBusinessConfig({.User = &user});
    ASSERT_FALSE(bc.has_value());
    EXPECT_EQ(bc.error().message(), c.error);
    // The nesting is kept: every level is a cause of the one above.
    ASSERT_EQ(bc.error().causes().size(), 1u);
    // Neither the key nor the ciphertext appears in the error.
    if (!c.key.empty()) {
      // find of an empty string matches at offset 0, which is why empty keys and passwords are
      // skipped.
      EXPECT_EQ(bc.error().message().find(c.key), std::string::npos);
    }
    if (!c.init_password.empty()) {
      EXPECT_EQ(bc.error().message().find(c.init_password), std::string::npos);
    }
  }
}

// Loads the whole configuration record from a YAML text, environment and flags.
class LoadedBusinessConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/portix-business-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes portix.yaml together with the directory.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Each call overwrites portix.yaml and replaces env_.
  Result<Config> Load(std::string_view yaml, std::map<std::string, std::string> env = {},
                      std::vector<std::string> args = {}) {
    const std::string path = (dir_ / "portix.yaml").string();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Load reads it.
    std::ofstream(path) << yaml;
    // Kept in a member because the getenv lambda returns c_str pointers into it, and those must
    // stay valid while Load runs.
    env_ = std::move(env);
    conf::LoadOptions o;
    // The file flag comes first, and any extra flags are appended after it.
    o.args = {"-f", path};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.getenv = [this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    };
    // Discards whatever the loader prints.
    o.output = [](std::string_view) {};
    return conf::Load<Config>(o);
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
};

// Loading succeeds and fills the section defaults, but with no init_password the business config
// fails at unpadding.
TEST_F(LoadedBusinessConfigTest, DefaultsFailOnTheMissingPassword) {
  Result<Config> cfg = Load("listen_on: 127.0.0.1:1\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->app_conf.cloud_platform_config.DomainOrganizationName,
            std::vector<std::string>{"vdi"});
  EXPECT_EQ(cfg->app_conf.user.StartUidNumber, 200000);
  EXPECT_EQ(cfg->app_conf.organization.OrganizationCreateByUsername, "admin");
  Result<BusinessConfig> bc = GetBusinessConfig(*cfg);
  ASSERT_FALSE(bc.has_value());
  EXPECT_EQ(bc.error().message(), "decrypt init-password failed: decrypt failed: UnPadding error");
}

// Uses all three sources: YAML for most keys, APP_CONF_USER_SHELL from the environment for the
// shell, and a flag for max_uid_number. The YAML keys are spelled exactly as the Describe
// functions spell them.
TEST_F(LoadedBusinessConfigTest, EverySourceReachesTheSettings) {
  Result<Config> cfg =
      Load(R"(
sso_enable: true
application:
  dispatch_user_to_default_group: true
  disable_allow_partial_success: true
  organization:
    root_organization_id: "7"
    root_organization_name: top
  user:
    init_password: ZjVjNjlhMjRlYjhiNmU0NWMzNDVjNTBjYzVkNDE5MzI=
    password_key: secret
    encrypt_type: 3
    default_group_id: g1
    groups: [wheel, users]
    uidnumber_calcute_type: 2
  cloud_platform_config:
    domain_organization_name: [a, b]
)",
           {{"APP_CONF_USER_SHELL", "/bin/zsh"}}, {"-app_conf-user-max_uid_number", "300000"});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  Result<BusinessConfig> bc = GetBusinessConfig(*cfg);
  ASSERT_TRUE(bc.has_value()) << bc.error().message();
  EXPECT_TRUE(bc->EnableSSO);
  EXPECT_FALSE(bc->AllowPartialSuccess);
  ASSERT_TRUE(bc->DispatchUserToUserGroup.has_value());
  EXPECT_EQ(bc->DispatchUserToUserGroup->ID, "g1");
  EXPECT_EQ(bc->RootOrganization.ID, "7");
  EXPECT_EQ(bc->RootOrganization.Name, "top");
  EXPECT_EQ(bc->DefaultUserEncrypt.Algorithm, "sm3");
  EXPECT_EQ(bc->DefaultUserEncrypt.Encrypted,
            "CD0D79260564D72542374C41868869F7AEED49777A1D3AC8CAEC5B756F15664A");
  EXPECT_EQ(bc->UserDefaultOsGroups, (std::vector<std::string>{"wheel", "users"}));
  EXPECT_EQ(bc->UidNumberCalculateType, 2);
  // From the environment; the YAML sets no shell.
  EXPECT_EQ(bc->UserDefaultOsShell, "/bin/zsh");
  // From the flag.
  EXPECT_EQ(bc->DefaultMaxUidNumber, 300000);
  EXPECT_EQ(bc->DomainOrganizationName, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace portix::config
