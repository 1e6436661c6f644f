/*
 * Turns the user-sync, organization and cloud-platform sections of the configuration into a
 * BusinessConfig. The initial password goes from Base64 to hexadecimal, then through AES-ECB and
 * count-byte unpadding in decodePassword. NewBusinessConfig keeps only the digest that
 * entity::EncryptPassword makes of it. Buffers that held the key, the plaintext or stripped
 * padding are overwritten with OPENSSL_cleanse before release. Each stage wraps the failure of the
 * stage below with its own prefix, so an error reads as a chain of causes.
 */
#include "config/portix/business_config.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "config/portix/config.h"

namespace portix::config {
namespace {

// Shared by every unpadding failure, so the message is one fixed text that carries no plaintext
// bytes.
const Error kUnPadding = Error::New("UnPadding error");

// Overwrites a buffer that held a secret before it is released.
struct Wipe {
  // Holds a reference, so the string must outlive the Wipe. Declaring the Wipe right after its
  // string makes the wipe run before the string is destroyed, since locals are destroyed in
  // reverse order.
  std::string& s;
  ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
};

// Maps a character of the standard alphabet to its 6-bit value, e.g. 'A' to 0, 'a' to 26 and '0'
// to 52. Anything else gives -1, including the URL-safe '-' and '_'.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with "=" padding required. Line breaks are skipped; any other character
// outside the alphabet, a misplaced "=" or a missing one fails, naming only the offset.
Result<std::string> DecodeBase64(std::string_view text) {
  // Upper bound of the output: every 4 characters yield at most 3 bytes.
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Up to four 6-bit values are packed here, the latest in the low bits.
  uint32_t quantum = 0;
  int filled = 0;   // sextets in the current quantum
  int padding = 0;  // "=" seen in the current quantum
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Skipped before the padding checks, so a line break may sit anywhere, even between two '='
    // signs.
    if (c == '\r' || c == '\n') continue;
    // Reports the offset in the raw text, line breaks included.
    const auto illegal = [&] {
      return Fail(Error::New(fmt::format("illegal base64 data at input byte {}", i)));
    };
    // With filled 2 and padding 2 the quantum is complete, so the next character fails even if it
    // is '='. That is why "YQ==YQ==" fails at byte 4.
    if (padding > 0) {
      // Only more padding may follow a "=" inside the quantum; nothing after a padded quantum.
      if (c != '=' || filled + padding >= 4) return illegal();
      ++padding;
      continue;
    }
    if (c == '=') {
      // One sextet cannot make a byte, so a '=' needs at least two data characters before it in
      // its quantum.
      if (filled < 2) return illegal();
      padding = 1;
      continue;
    }
    const int v = Base64Value(c);
    if (v < 0) return illegal();
    // A full quantum is flushed only when the next data character arrives, so the final quantum,
    // whether full or padded, is emitted after the loop.
    if (filled == 4) {
      out.push_back(static_cast<char>(quantum >> 16));
      out.push_back(static_cast<char>(quantum >> 8));
      out.push_back(static_cast<char>(quantum));
      quantum = 0;
      filled = 0;
    }
    quantum = (quantum << 6) | static_cast<uint32_t>(v);
    ++filled;
  }
  // Empty input, or input made only of line breaks, decodes to an empty string.
  if (filled == 0) return out;
  // Unpadded tails fail here at the end offset. For example, "YWJjZA" leaves filled 2 and padding
  // 0, so byte 6 is reported.
  if (filled + padding != 4) {
    return Fail(Error::New(fmt::format("illegal base64 data at input byte {}", text.size())));
  }
  // Shifts zeros in for the missing sextets so the data fills the top of 24 bits. Filled 2 then
  // emits one byte, 3 emits two and 4 emits three.
  quantum <<= 6 * padding;
  out.push_back(static_cast<char>(quantum >> 16));
  if (filled >= 3) out.push_back(static_cast<char>(quantum >> 8));
  if (filled == 4) out.push_back(static_cast<char>(quantum));
  return out;
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every character is checked before the length, so odd-length text that holds a non-digit reports
// the digit's offset, not the odd count. Both letter cases are accepted.
Result<std::string> DecodeHex(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (HexValue(static_cast<unsigned char>(text[i])) < 0) {
      return Fail(Errorf("the byte at offset {} is not a hexadecimal digit", i));
    }
  }
  if (text.size() % 2 != 0) {
    return Fail(Errorf("the hexadecimal text has an odd number of digits ({})", text.size()));
  }
  // Each pair maps high nibble first, so "4f" gives 0x4F.
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(HexValue(static_cast<unsigned char>(text[2 * i])) << 4 |
                               HexValue(static_cast<unsigned char>(text[2 * i + 1])));
  }
  return out;
}

// AES in ECB mode, each 16-byte block on its own, no padding removed.
Result<std::string> DecryptAesEcb(std::string_view ciphertext, std::string_view key) {
  // Checked up front so the message names the byte count. With padding off, a partial block would
  // otherwise fail only at the final call.
  if (ciphertext.size() % 16 != 0) {
    return Fail(Errorf("the ciphertext is {} bytes long, not a whole number of 16-byte blocks",
                       ciphertext.size()));
  }
  // Any length other than 16 or 24 selects AES-256. decodePassword passes only 16, 24 or 32 bytes,
  // so the key length always matches the cipher.
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                             : key.size() == 24 ? EVP_aes_192_ecb()
                                                : EVP_aes_256_ecb();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  // One spare block of room for EVP_DecryptUpdate. With padding off, the final call writes
  // nothing.
  std::string out(ciphertext.size() + 16, '\0');
  int len = 0;
  int final_len = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), cipher, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(ciphertext.data()),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len,
                          &final_len) != 1) {
    // The buffer may already hold partial plaintext when a later step fails.
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(Error::New("aes decryption failed"));
  }
  // Drops the spare block. With padding off, len plus final_len equals the ciphertext length.
  out.resize(static_cast<size_t>(len + final_len));
  return out;
}

}  // namespace

Result<std::string> decodePassword(std::string_view encrypted, std::string_view key) {
  // The Base64 text carries hexadecimal digits, not raw ciphertext.
  Result<std::string> hex = DecodeBase64(encrypted);
  if (!hex) return Fail(Errorf("base64 decode failed: {}", hex.error()));
  Result<std::string> ciphertext = DecodeHex(*hex);
  if (!ciphertext) return Fail(Errorf("incorrect encrypted string: {}", ciphertext.error()));

  // Zero-padded to the next AES key size; an empty key is 16 zero bytes, a longer one is cut.
  std::string aes_key(key.substr(0, 32));
  Wipe wipe_key{aes_key};
  // For example, "secret" (6 bytes) grows to 16, a 20-byte key to 24, and a 30-byte key to 32.
  aes_key.resize(aes_key.size() <= 16 ? 16 : aes_key.size() <= 24 ? 24 : 32, '\0');

  Result<std::string> plain = DecryptAesEcb(*ciphertext, aes_key);
  if (!plain) return Fail(Errorf("decrypt failed: {}", plain.error()));
  // The last byte is the count of bytes to strip. Sixteen bytes each of value 16 leave an empty
  // password, and a last byte of 0 strips nothing.
  const size_t n = plain->empty() ? 0 : static_cast<unsigned char>(plain->back());
  // An empty plaintext comes from empty input, and a count larger than the text can come from a
  // wrong key. A wrong key whose last byte fits passes and yields a wrong password.
  if (plain->empty() || n > plain->size()) {
    OPENSSL_cleanse(plain->data(), plain->size());
    return Fail(Errorf("decrypt failed: {}", kUnPadding));
  }
  // Only the count byte is read; the padding bytes themselves are not compared.
  OPENSSL_cleanse(plain->data() + plain->size() - n, n);
  plain->erase(plain->size() - n);
  return plain;
}

Result<BusinessConfig> NewBusinessConfig(const BusinessSettings& settings) {
  // Used when a section pointer is null, so a caller may set only User and still get the field
  // defaults.
  static const OrganizationSyncConfig kDefaultOrganization;
  static const UserSyncConfig kDefaultUser;
  static const CloudPlatformConfig kDefaultCloudPlatform;
  const OrganizationSyncConfig& org =
      settings.Organization ? *settings.Organization : kDefaultOrganization;
  const UserSyncConfig& user = settings.User ? *settings.User : kDefaultUser;
  const CloudPlatformConfig& cloud =
      settings.CloudPlatform ? *settings.CloudPlatform : kDefaultCloudPlatform;

  BusinessConfig bc;
  // Only the algorithm name is set here. EncryptPassword below reads it from
  // bc.DefaultUserEncrypt, so this line must come before that call.
  bc.DefaultUserEncrypt.Algorithm = entity::EncryptAlgorithm(user.EncryptType).String();
  bc.UserDefaultOsGroups = user.OsGroups;
  bc.UserDefaultOsShell = user.Shell;
  bc.UserDefaultDSName = user.DefaultDSName;
  bc.UserDefaultFromid = user.DefaultFromid;
  bc.DefaultOrganizationCreateByUserId = org.OrganizationCreateByUserId;
  bc.DefaultOrganizationCreateByUsername = org.OrganizationCreateByUsername;
  bc.DefaultStartUidNumber = user.StartUidNumber;
  bc.DefaultMaxUidNumber = user.MaxUidNumber;
  bc.UidNumberCalculateType = user.UidNumberCalculateType;
  bc.GetNextUidNumberIndex = user.GetNextUidNumberIndex;
  bc.RootOrganization.ID = org.RootOrganizationId;
  bc.RootOrganization.Name = org.RootOrganizationName;
  // Inverted: partial success is allowed unless the setting disables it.
  bc.AllowPartialSuccess = !settings.DisableAllowPartialSuccess;
  bc.EnableSSO = settings.SsoEnable;
  bc.DomainOrganizationName = cloud.DomainOrganizationName;

  // Any failure returns only the error, and the fields already copied into bc are discarded.
  Result<std::string> password = decodePassword(user.InitPassword, user.PasswordKey);
  if (!password) return Fail(Errorf("decrypt init-password failed: {}", password.error()));
  // Overwrites the deciphered password when the function returns, on success and on a digest
  // failure alike.
  Wipe wipe_password{*password};
  Result<entity::Encryption> digest = entity::EncryptPassword(bc.DefaultUserEncrypt, *password);
  if (!digest) return Fail(Errorf("encrypt init-password failed: {}", digest.error()));
  // Replaces the whole Encryption with the digest result.
  bc.DefaultUserEncrypt = std::move(*digest);

  // The group carries only the id, which is empty when default_group_id is unset.
  if (settings.DispatchUserToDefaultGroup) {
    bc.DispatchUserToUserGroup.emplace();
    bc.DispatchUserToUserGroup->ID = user.DefaultGroupId;
  }
  return bc;
}

Result<BusinessConfig> GetBusinessConfig(const Config& cfg) {
  // The pointers are read only during the call, and every field is copied into the result, so cfg
  // need not outlive the returned value.
  return NewBusinessConfig(
      {.DispatchUserToDefaultGroup = cfg.app_conf.dispatch_user_to_default_group,
       .DisableAllowPartialSuccess = cfg.app_conf.disable_allow_partial_success,
       .SsoEnable = cfg.sso_enable,
       .Organization = &cfg.app_conf.organization,
       .User = &cfg.app_conf.user,
       .CloudPlatform = &cfg.app_conf.cloud_platform_config});
}

}  // namespace portix::config
