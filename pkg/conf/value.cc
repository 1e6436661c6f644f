/*
 * Parses the text forms of configuration values: strings, booleans, durations, comma lists,
 * key:value maps, floats and integers of a given bit width. Each parser builds its result in a
 * local and assigns out only on success, so a failing call leaves the target as it was. Integer
 * parsing strips the sign and lets BaseOf pick the base from a prefix. ParseMagnitude then
 * converts the digits with std::from_chars, and ParseSigned or ParseUnsigned checks the value
 * against the range of the requested width.
 */
#include "pkg/conf/value.h"

#include <charconv>

namespace portix::conf {
namespace {

// Only space, tab, CR and LF count as blanks; a text made of nothing else yields an empty view.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  const size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

template <class F>
void SplitComma(std::string_view text, F&& each) {
  // Calls each once more than there are commas: "" gives one empty item, "a,,b" gives "a", "" and
  // "b", and a trailing comma adds an empty last item.
  while (true) {
    const size_t comma = text.find(',');
    each(Trim(text.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

Error SyntaxError(std::string_view text, bool is_signed) {
  return Errorf("{:?} is not {}", text, is_signed ? "an integer" : "an unsigned integer");
}

Error RangeError(std::string_view text, int bits, bool is_signed) {
  // The article follows the width, so 8 reads "an 8-bit" and 16 reads "a 16-bit", as the tests
  // expect.
  return Errorf("{:?} is out of range for {} {}-bit {} integer", text, bits == 8 ? "an" : "a", bits,
                is_signed ? "signed" : "unsigned");
}

// Splits off the base prefix; `digits` keeps what follows it.
int BaseOf(std::string_view& digits) {
  // A lone "0" stays decimal. For example, "0x1F" leaves "1F" in base 16 and "017" leaves "17" in
  // base 8, which is 15. "08" leaves "8" in base 8, which from_chars then rejects.
  if (digits.size() > 1 && digits[0] == '0') {
    switch (digits[1]) {
      case 'x':
      case 'X':
        digits.remove_prefix(2);
        return 16;
      case 'o':
      case 'O':
        digits.remove_prefix(2);
        return 8;
      case 'b':
      case 'B':
        digits.remove_prefix(2);
        return 2;
      default:
        digits.remove_prefix(1);
        return 8;
    }
  }
  return 10;
}

// The magnitude of an unsigned literal, without sign, for a value of `bits` bits.
Result<uint64_t> ParseMagnitude(std::string_view text, std::string_view digits, int bits,
                                bool is_signed) {
  const int base = BaseOf(digits);
  // A bare prefix such as "0x", an empty text or a sign alone leaves no digits.
  if (digits.empty()) return Fail(SyntaxError(text, is_signed));
  uint64_t value = 0;
  // from_chars on an unsigned type takes no sign, so a '-' the caller did not strip is a syntax
  // error; this is how "-1" fails for unsigned targets.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec == std::errc::result_out_of_range) return Fail(RangeError(text, bits, is_signed));
  // Characters left after the digits, as in "12abc" or "1.5", fail the whole text.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail(SyntaxError(text, is_signed));
  }
  return value;
}

}  // namespace

Error ParseValue(std::string_view text, std::string& out) {
  // Never fails: any text is a valid string.
  out.assign(text);
  return {};
}

Error ParseValue(std::string_view text, bool& out) {
  // Matching is exact and case-sensitive, with no trimming, so "tRUE" and " true" are errors.
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    out = true;
    return {};
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    out = false;
    return {};
  }
  return Errorf("{:?} is not a boolean (use true or false, 1 or 0, t or f)", text);
}

Error ParseValue(std::string_view text, Duration& out) {
  Result<Duration> d = ParseDuration(text);
  if (!d) return d.error();
  out = *d;
  return {};
}

std::vector<std::string_view> SplitList(std::string_view text) {
  std::vector<std::string_view> items;
  SplitComma(text, [&](std::string_view item) { items.push_back(item); });
  return items;
}

Error ParseValue(std::string_view text, std::vector<std::string>& out) {
  std::vector<std::string> items;
  // An empty text gives one empty item, not an empty list; out is replaced, not appended to.
  SplitComma(text, [&](std::string_view item) { items.emplace_back(item); });
  out = std::move(items);
  return {};
}

Error ParseValue(std::string_view text, std::map<std::string, std::string>& out) {
  std::map<std::string, std::string> pairs;
  Error err;
  SplitComma(text, [&](std::string_view pair) {
    // SplitComma cannot stop early, so once an error is set the remaining pairs are skipped here.
    if (err) return;
    const size_t colon = pair.find(':');
    if (colon == std::string_view::npos) {
      err = Errorf("{:?} must be formatted as key:value", pair);
      return;
    }
    // A repeated key keeps its last value.
    pairs.insert_or_assign(std::string(Trim(pair.substr(0, colon))),
                           std::string(Trim(pair.substr(colon + 1))));
  });
  if (err) return err;
  out = std::move(pairs);
  return {};
}

Error ParseValue(std::string_view text, double& out) {
  double v = 0;
  // from_chars takes no leading blanks or '+', so " 1" and "+1" fail, and "1,5" stops at the comma
  // and fails the end check.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Errorf("{:?} is not a number", text);
  }
  out = v;
  return {};
}

Result<int64_t> ParseSigned(std::string_view text, int bits) {
  std::string_view digits = text;
  bool negative = false;
  // Only one sign is taken; a second one reaches from_chars and makes a syntax error.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  Result<uint64_t> magnitude = ParseMagnitude(text, digits, bits, true);
  if (!magnitude) return Fail(magnitude.error());
  const uint64_t limit = uint64_t{1} << (bits - 1);  // |min|; max is limit - 1
  // For bits=8 the limit is 128, so "-128" passes while "128" and "-129" fail; for 64 bits the
  // limit is 2^63.
  if (negative ? *magnitude > limit : *magnitude >= limit) {
    return Fail(RangeError(text, bits, true));
  }
  // Negating in uint64_t wraps, so a magnitude of 2^63 becomes INT64_MIN after the cast instead of
  // overflowing a signed negation.
  return negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
}

Result<uint64_t> ParseUnsigned(std::string_view text, int bits) {
  std::string_view digits = text;
  // Only '+' is stripped; a '-' fails in ParseMagnitude as syntax.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  Result<uint64_t> magnitude = ParseMagnitude(text, digits, bits, false);
  if (!magnitude) return Fail(magnitude.error());
  // For 64 bits, from_chars has already reported overflow, and this guard keeps the shift count
  // below 64. For 16 bits, "65536" is 2^16 and fails.
  if (bits < 64 && *magnitude >= (uint64_t{1} << bits)) {
    return Fail(RangeError(text, bits, false));
  }
  return *magnitude;
}

}  // namespace portix::conf
