/*
 * Implements CamelCase2Sentence in one pass, reserving about a quarter extra room for the inserted
 * blanks.
 */
#include "core-framework/utils/converter/converter.h"

namespace portix::framework::converter {

std::string CamelCase2Sentence(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      if (i != 0) out.push_back(' ');
      // Lower-cases by offset, so only ASCII 'A' to 'Z' change.
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace portix::framework::converter
