#pragma once

// Helpers for the schema tests.

#include <string>
#include <string_view>

namespace portix::zarnik::testing {

// Bytes as two-digit lower-case hex pairs separated by blanks ("0a 00").
inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The default JSON name of a field: underscores dropped, each letter after one in upper case.
inline std::string DefaultJsonName(std::string_view field) {
  std::string out;
  bool upper = false;
  for (char c : field) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

}  // namespace portix::zarnik::testing
