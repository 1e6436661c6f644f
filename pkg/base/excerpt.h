#pragma once

#include <cstddef>
#include <iterator>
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

// The most items of a list taken from a request that a log line quotes.
inline constexpr std::size_t kExcerptItems = 8;

// What stands for the items of a list of `count` items that a line leaves out after its first
// kExcerptItems: "... (N items, cut)".
std::string ExcerptItemsMark(std::size_t count);

// Quotes a list as Excerpt quotes a value: `quote(item)` for each of its first kExcerptItems
// items and, when it has more, `mark(ExcerptItemsMark(its size))` once after them. Log lines
// quote lists taken from a request only through this, so they never grow with the list.
template <class List, class Quote, class Mark>
void ExcerptList(const List& list, Quote&& quote, Mark&& mark) {
  std::size_t quoted = 0;
  for (const auto& item : list) {
    if (quoted == kExcerptItems) {
      mark(ExcerptItemsMark(static_cast<std::size_t>(std::size(list))));
      return;
    }
    quote(item);
    ++quoted;
  }
}

}  // namespace portix
