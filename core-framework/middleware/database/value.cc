/*
 * Builds the error messages used when a database cell cannot be read into a field, and converts
 * between date-time text, broken-down date-time parts and system time points. ParseDateTime checks
 * text of the form YYYY-MM-DD[ HH:MM:SS[.ffffff]] and passes the parts to DateTimeToTime, which
 * reads them as local time and remembers the last local hour per thread. FormatDateTimeParts and
 * FormatDateTime go the other way.
 */
#include "core-framework/middleware/database/value.h"

#include <fmt/format.h>

#include <ctime>

namespace portix::framework::database {

namespace detail {

Error NullInto(std::string_view field) {
  return Error::New(fmt::format("NULL cannot be read into {}", field));
}

Error BadValue(std::string_view text, std::string_view value) {
  return Error::New(fmt::format("{:?} is not {}", text, value));
}

// "an" precedes 8 bits so the message reads "an 8-bit", not "a 8-bit".
Error OutOfRange(std::string_view number, int bits, bool is_signed) {
  return Error::New(fmt::format("{} is out of range for {} {}-bit {} integer", number,
                                bits == 8 ? "an" : "a", bits, is_signed ? "signed" : "unsigned"));
}

Error Unconvertible(const Cell& cell, std::string_view field) {
  // Indexed by the integer value of cell.kind(), so the entries must stay in the order of the cell
  // kinds.
  static constexpr std::string_view kKinds[] = {"NULL",
                                                "a text value",
                                                "an integer value",
                                                "an unsigned integer value",
                                                "a floating-point value",
                                                "a date and time value"};
  return Error::New(
      fmt::format("{} cannot be read into {}", kKinds[static_cast<int>(cell.kind())], field));
}

}  // namespace detail

namespace {

// Reads exactly n decimal digits starting at pos; for example, "2024" gives 2024. On a short
// string or a non-digit, out is left unchanged.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Result<SystemTime> ParseDateTime(std::string_view text) {
  int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
  auto bad = [&] {
    return Fail(Error::New(fmt::format(
        "{:?} is not a date and time of the form YYYY-MM-DD[ HH:MM:SS[.ffffff]]", text)));
  };
  if (!Digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, mon) ||
      text[7] != '-' || !Digits(text, 8, 2, day)) {
    return bad();
  }
  int64_t micros = 0;
  if (text.size() > 10) {
    // A space or 'T' may separate the date from the time. Each Digits call checks its own bounds,
    // so the size check may come after the first one.
    if ((text[10] != ' ' && text[10] != 'T') || !Digits(text, 11, 2, hour) || text.size() < 19 ||
        text[13] != ':' || !Digits(text, 14, 2, min) || text[16] != ':' ||
        !Digits(text, 17, 2, sec)) {
      return bad();
    }
    if (text.size() > 19) {
      if (text[19] != '.') return bad();
      // The first fraction digit is worth 100000 µs, so ".5" gives 500000 and ".123456" gives
      // 123456. After six digits, scale reaches zero, so further digits are still checked but add
      // nothing.
      int64_t scale = 100000;
      for (size_t i = 20; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch < '0' || ch > '9') return bad();
        micros += (ch - '0') * scale;
        scale /= 10;
      }
    }
  }
  return DateTimeToTime(DateTimeParts{year, mon, day, hour, min, sec, static_cast<int>(micros)});
}

SystemTime DateTimeToTime(const DateTimeParts& t) {
  // An all-zero date maps to the default time point instead of going through mktime.
  if (t.year == 0 && t.month == 0 && t.day == 0) return SystemTime{};
  // mktime is costly (it consults the zone files each time); the local offset is the same for
  // every minute of one local hour, so the start of the last hour converted is remembered.
  struct HourCache {
    int year = -1, month = -1, day = -1, hour = -1;
    std::time_t start = 0;
  };
  thread_local HourCache cache;
  // Only the hour is cached; minutes and seconds are added as plain seconds. For example, 10:42:07
  // is the start of 10:00 plus 2527 s. Setting tm_isdst to -1 lets mktime decide whether daylight
  // saving applies.
  if (cache.year != t.year || cache.month != t.month || cache.day != t.day ||
      cache.hour != t.hour) {
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_isdst = -1;
    cache = HourCache{t.year, t.month, t.day, t.hour, std::mktime(&tm)};
  }
  return SystemTime(std::chrono::seconds(cache.start + t.minute * 60 + t.second)) +
         std::chrono::microseconds(t.micros);
}

std::string FormatDateTimeParts(const DateTimeParts& t) {
  // The fraction is written only when it is nonzero.
  if (t.micros != 0) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", t.year, t.month, t.day, t.hour,
                       t.minute, t.second, t.micros);
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

std::string FormatDateTime(SystemTime t) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
  // Flooring keeps frac non-negative before the epoch; for example, -0.5 s gives secs -1 and frac
  // 500000.
  auto secs = std::chrono::floor<std::chrono::seconds>(micros);
  const int64_t frac = (micros - secs).count();
  const std::time_t tt = secs.count();
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

}  // namespace portix::framework::database
