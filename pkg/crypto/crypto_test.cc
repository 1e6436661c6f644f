/*
 * Table test of both digest functions against known vectors. It includes an input with a NUL byte,
 * to show the whole view is hashed rather than stopping at the NUL, and empty inputs, which must
 * give empty strings.
 */
#include "pkg/crypto/crypto.h"

#include <gtest/gtest.h>

namespace portix::crypto {
namespace {

TEST(CryptoTest, HexDigests) {
  struct Case {
    const char* name;
    // A function pointer lets one table cover both digests.
    std::string (*digest)(std::string_view);
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"md5 abc", MD5Hex, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"md5 of its own result", MD5Hex, "900150983cd24fb0d6963f7d28e17f72",
       "ec0405c5aef93e771cd80e0db180b88b"},
      {"md5 binary", MD5Hex, std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
      {"md5 empty", MD5Hex, "", ""},
      {"sm3 abc", SM3Hex, "abc",
       "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0"},
      // The 64-byte vector of the standard.
      {"sm3 two blocks", SM3Hex, "abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd",
       "DEBE9FF92275B8A138604889C18E5A4D6FDB70E5387E5765293DCBA39C0C5732"},
      {"sm3 empty", SM3Hex, "", ""},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.digest(c.text), c.want);
  }
}

}  // namespace
}  // namespace portix::crypto
