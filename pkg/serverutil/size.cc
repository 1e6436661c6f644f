/*
 * Turns a size text into a signed byte count: the number is scanned by hand, then the optional
 * space and unit, then std::from_chars reads the number as a double, which is scaled and cut
 * toward zero.
 */
#include "pkg/serverutil/size.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace portix::serverutil {

namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

int UnitPower(char c) {
  switch (Upper(c)) {
    case 'K':
      return 1;
    case 'M':
      return 2;
    case 'G':
      return 3;
    case 'T':
      return 4;
    case 'P':
      return 5;
    case 'E':
      return 6;
    default:
      return 0;
  }
}

}  // namespace

Result<int64_t> ParseSize(std::string_view text) {
  auto bad = [&] { return Fail(Errorf("error parsing value={}", text)); };
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  const size_t int_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == int_start) return bad();
  if (i < text.size() && text[i] == '.') {
    const size_t frac_start = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == frac_start) return bad();
  }
  const std::string_view number = text.substr(0, i);
  if (i < text.size() && text[i] == ' ') ++i;
  std::string_view unit = text.substr(i);

  int power = 0;
  double base = 1000;
  // An empty unit or a lone B means bytes; otherwise the first letter gives the power, a following
  // i switches to base 1024, and a final B is optional.
  if (unit.empty() || (unit.size() == 1 && Upper(unit[0]) == 'B')) {
    power = 0;
  } else if ((power = UnitPower(unit[0])) == 0) {
    return bad();
  } else if (unit.size() >= 2 && Upper(unit[1]) == 'I') {
    // Ki, KiB, ...
    if (unit.size() > 3 || (unit.size() == 3 && Upper(unit[2]) != 'B')) return bad();
    base = 1024;
  } else if (unit.size() > 2 || (unit.size() == 2 && Upper(unit[1]) != 'B')) {
    return bad();
  }

  double value = 0;
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || p != number.data() + number.size()) return bad();
  const double bytes = value * std::pow(base, power);
  // Negated comparisons so that NaN fails too; "16Ei" is 16 × 1024^6 = 2^64 ≈ 1.8e19, past the
  // bound, and is refused.
  if (!(bytes < 9.2233720368547758e18) || !(bytes > -9.2233720368547758e18)) return bad();
  return static_cast<int64_t>(bytes);
}

}  // namespace portix::serverutil
