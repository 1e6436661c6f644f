#pragma once

// Hex digests of texts.

#include <string>
#include <string_view>

namespace portix::crypto {

// MD5 (RFC 1321) of the bytes of `text` as 32 lower-case hex digits; "" for an empty text.
std::string MD5Hex(std::string_view text);

// SM3 (GB/T 32905) of the bytes of `text` as 64 upper-case hex digits; "" for an empty text.
std::string SM3Hex(std::string_view text);

}  // namespace portix::crypto
