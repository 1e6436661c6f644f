#include "pkg/base/excerpt.h"

#include <fmt/format.h>

namespace portix {

std::string Excerpt(std::string_view value, std::size_t limit) {
  if (value.size() <= limit) return std::string(value);
  std::size_t end = limit;
  // Step back over continuation bytes (10xxxxxx) so no character is split; a value that is no
  // UTF-8 at all is cut at the limit after at most three steps.
  for (int steps = 0; end > 0 && steps < 3 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80;
       ++steps) {
    --end;
  }
  if ((static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) end = limit;
  return fmt::format("{}... ({} bytes, cut)", value.substr(0, end), value.size());
}

std::string ExcerptItemsMark(std::size_t count) {
  return fmt::format("... ({} items, cut)", count);
}

}  // namespace portix
