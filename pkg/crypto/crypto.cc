#include "pkg/crypto/crypto.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace portix::crypto {

namespace {

// The digest implementation, fetched once. Both digests belong to OpenSSL's default provider;
// a library without them is a broken installation, and a password digest must never silently
// come out empty, so that ends the process.
const EVP_MD* FetchDigest(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) {
    std::fprintf(stderr, "digest %s is not available from OpenSSL\n", name);
    std::abort();
  }
  return md;
}

std::string HexDigest(const EVP_MD* md, std::string_view text, const char* digits) {
  if (text.empty()) return {};
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                           &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    std::fprintf(stderr, "OpenSSL digest computation failed\n");
    std::abort();
  }
  std::string out(static_cast<size_t>(len) * 2, '0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string MD5Hex(std::string_view text) {
  static const EVP_MD* md = FetchDigest("MD5");
  return HexDigest(md, text, "0123456789abcdef");
}

std::string SM3Hex(std::string_view text) {
  static const EVP_MD* md = FetchDigest("SM3");
  return HexDigest(md, text, "0123456789ABCDEF");
}

}  // namespace portix::crypto
