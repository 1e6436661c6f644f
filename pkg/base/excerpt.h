#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace portix {

// The most bytes of a value taken from a request that an answer or a log line quotes.
inline constexpr std::size_t kExcerptBytes = 64;

// `value` itself when it has at most `limit` bytes; else its first bytes (at most `limit`, cut
// back to a UTF-8 character boundary) followed by "... (N bytes, cut)", N being the whole
// value's size. Answers and log lines quote outside values only through this, so one request can
// never make either grow with its body.
std::string Excerpt(std::string_view value, std::size_t limit = kExcerptBytes);

// The same text as Excerpt(value) without a copy for a value that needs no cut (the common
// case): `value` itself, else its excerpt, made in `room` (which the result then views).
inline std::string_view ExcerptView(std::string_view value, std::string& room) {
  if (value.size() <= kExcerptBytes) return value;
  room = Excerpt(value);
  return room;
}

}  // namespace portix
