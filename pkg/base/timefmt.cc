/*
 * Turns durations into unit text and back, and turns system-clock times into RFC 3339 text.
 * FormatDuration uses one unit below a second and an h/m/s form from a second up, with FracText
 * writing the fractional digits. ParseDuration adds each number-and-unit pair to an unsigned
 * nanosecond total, which is checked against the int64 range (one more when negative). Both RFC
 * 3339 entry points go through FormatRFC3339. It takes the date, time and offset text of the whole
 * second from a per-thread cache (TextOfSecond) and inserts the trimmed nanosecond fraction before
 * the offset.
 */
#include "pkg/base/timefmt.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdint>
#include <limits>

namespace portix {

namespace {

// Writes v / 10^prec as a decimal number with the trailing zeros of its fraction removed (and
// the point too when the fraction is zero).
std::string FracText(uint64_t v, int prec) {
  // Takes the prec lowest digits from the right. print turns true at the first nonzero one, so
  // trailing zeros are dropped. For example, FracText(1100, 3) reads 0, 0, 1, giving frac "1" and
  // v 1, so the result is "1.1".
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  // After the loop, v holds only the whole part.
  std::string out = std::to_string(v);
  if (print) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  // Zero is written as "0s", not "0ns".
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Takes the magnitude without negating INT64_MIN: -(ns + 1) always fits, and the +1 is added in
  // unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  // Below a second the result has one unit: 999 gives "999ns", and 1100 gives "1.1µs".
  if (u < 1'000'000'000ULL) {
    // Sub-second: a single unit with a fraction.
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = FracText(u, 3) + "\u00b5s";
    } else {
      out = FracText(u, 6) + "ms";
    }
  } else {
    // The seconds are the remainder within a minute, with nine fraction digits. For example,
    // 2h3m4.005s is u = 7,384,005,000,000. The remainder is 4,005,000,000, giving "4.005s", and
    // 123 minutes split into 2h and 3m.
    std::string secs = FracText(u % 60'000'000'000ULL, 9) + "s";
    uint64_t minutes = u / 60'000'000'000ULL;
    if (minutes > 0) {
      uint64_t hours = minutes / 60;
      minutes %= 60;
      std::string head;
      if (hours > 0) head = std::to_string(hours) + "h";
      // Minutes are written whenever the value reaches a minute, so 1h gives "1h0m0s".
      head += std::to_string(minutes) + "m";
      out = head + secs;
    } else {
      out = secs;
    }
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] {
    return Fail(Error::New(
        fmt::format("\"{}\" is not a duration (a number with a unit, as in 1h30m)", orig)));
  };
  auto too_long = [&] {
    return Fail(
        Error::New(fmt::format("duration \"{}\" is out of range (at most 2562047h47m16s)", orig)));
  };
  std::string_view s = text;
  bool neg = false;
  // One sign is taken. A lone "-" leaves s empty and is invalid, while "-0" and "+0" give zero.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare "0" is accepted without a unit. "00" goes through the loop and fails with "has no
  // unit".
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // Accumulate in nanoseconds as unsigned with overflow checks.
  uint64_t total = 0;
  // The limit is INT64_MAX, or 2^63 for a negative text, so that INT64_MIN can be reached.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  while (!s.empty()) {
    // Each number must start with a digit or a point, so "s" and "abc" are invalid.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    size_t i = 0;
    bool any_digit = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Checked before multiplying, so that whole * 10 + 9 stays within uint64.
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) return too_long();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
      any_digit = true;
    }
    uint64_t frac = 0;
    double frac_scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Fraction digits past what fits are read but dropped. frac_scale counts only the digits
        // that were kept.
        if (frac < (std::numeric_limits<uint64_t>::max() - 9) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          frac_scale *= 10;
        }
        ++i;
        any_digit = true;
      }
    }
    // A lone point has no digit. In "1.s.", the second number is just "." and is therefore
    // invalid.
    if (!any_digit) return invalid();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) {
      return Fail(Error::New(fmt::format(
          "duration \"{}\" has no unit (use ns, us, ms, s, m or h, as in 1h30m)", orig)));
    }
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t scale;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") {
      scale = 1'000;
    } else if (unit == "ms") {
      scale = 1'000'000;
    } else if (unit == "s") {
      scale = 1'000'000'000;
    } else if (unit == "m") {
      scale = 60'000'000'000;
    } else if (unit == "h") {
      scale = 3'600'000'000'000;
    } else {
      return Fail(Error::New(fmt::format(
          "duration \"{}\" has an unknown unit \"{}\" (use ns, us, ms, s, m or h)", orig, unit)));
    }
    // Checked before the multiplication. For "9999999999h", limit / 3.6e12 is about 2,562,047, so
    // the text is out of range.
    if (whole > limit / scale) return too_long();
    uint64_t v = whole * scale;
    // The fraction is scaled in double, and the cast drops anything past a whole nanosecond. For
    // ".5s", 5 * (1e9 / 10) gives 500,000,000.
    if (frac > 0) {
      v += static_cast<uint64_t>(static_cast<double>(frac) *
                                 (static_cast<double>(scale) / frac_scale));
    }
    // The first test bounds this number; the second catches a sum that would pass the limit.
    if (v > limit || total > limit - v) return too_long();
    total += v;
  }
  // Negated in unsigned. A total of 2^63 converts to INT64_MIN.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  return Duration(static_cast<int64_t>(total));
}

namespace {
// The date, time and offset texts of one second. Kept per thread for the last second formatted:
// the local conversion takes the C library's time-zone lock, which busy threads would contend for.
struct SecondText {
  // No real second equals this sentinel, so the first call always formats.
  int64_t second = std::numeric_limits<int64_t>::min();
  long zone = 0;  // the zone settings it was made under (tzset changes them)
  const char* zone_name = nullptr;
  std::string stamp;   // "2006-01-02T15:04:05"
  std::string offset;  // "Z" or "+08:00"
};

// Each thread has two slots, 0 for UTC and 1 for local. A local hit also needs timezone and the
// tzname[0] pointer unchanged since the text was made. The returned reference holds until the next
// call on this thread with the same `local`.
const SecondText& TextOfSecond(int64_t second, bool local) {
  thread_local SecondText cache[2];
  SecondText& c = cache[local ? 1 : 0];
  if (c.second == second && (!local || (c.zone == timezone && c.zone_name == tzname[0]))) {
    return c;
  }
  time_t tt = static_cast<time_t>(second);
  struct tm tm {};
  if (local) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  c.stamp = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The offset is in seconds east of UTC: 28800 gives "+08:00", and -16200 gives "-04:30". UTC
  // always gives "Z".
  const long off = local ? tm.tm_gmtoff : 0;
  if (off == 0) {
    c.offset.assign(1, 'Z');
  } else {
    const char sign = off < 0 ? '-' : '+';
    const long a = off < 0 ? -off : off;
    c.offset = fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a % 3600) / 60);
  }
  c.second = second;
  c.zone = timezone;
  c.zone_name = tzname[0];
  return c;
}

std::string FormatRFC3339(SystemTime t, bool local) {
  auto since = t.time_since_epoch();
  // floor, not truncation, keeps nanos in [0, 1e9) before the epoch: -0.5s becomes second -1 plus
  // 500,000,000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const SecondText& text = TextOfSecond(secs.count(), local);
  std::string out;
  // The 10 is the point and nine digits.
  out.reserve(text.stamp.size() + 10 + text.offset.size());
  out.append(text.stamp);
  if (nanos > 0) {
    char frac[10];
    frac[0] = '.';
    // Nine digits with leading zeros are written right to left: 123ms gives ".123000000", and 1ns
    // gives ".000000001".
    for (int i = 9; i >= 1; --i) {
      frac[i] = static_cast<char>('0' + nanos % 10);
      nanos /= 10;
    }
    size_t len = 10;
    while (frac[len - 1] == '0') --len;
    out.append(frac, len);
  }
  out.append(text.offset);
  return out;
}
}  // namespace

std::string FormatRFC3339Nano(SystemTime t) { return FormatRFC3339(t, true); }
std::string FormatRFC3339NanoUTC(SystemTime t) { return FormatRFC3339(t, false); }

}  // namespace portix
