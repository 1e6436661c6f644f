#include "core-framework/middleware/database/value.h"

#include <ctime>

#include <fmt/format.h>

namespace portix::framework::database {

namespace detail {

Error NullInto(std::string_view type_name) {
  return Error::New(fmt::format("converting NULL to {} is unsupported", type_name));
}

Error BadValue(std::string_view text, std::string_view type_name) {
  return Error::New(fmt::format("converting driver.Value type []uint8 (\"{}\") to a {}: invalid syntax",
                                text, type_name));
}

}  // namespace detail

namespace {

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
    return Fail(Error::New(fmt::format("parsing time \"{}\": unsupported layout", text)));
  };
  if (!Digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, mon) ||
      text[7] != '-' || !Digits(text, 8, 2, day)) {
    return bad();
  }
  int64_t micros = 0;
  if (text.size() > 10) {
    if ((text[10] != ' ' && text[10] != 'T') || !Digits(text, 11, 2, hour) || text.size() < 19 ||
        text[13] != ':' || !Digits(text, 14, 2, min) || text[16] != ':' ||
        !Digits(text, 17, 2, sec)) {
      return bad();
    }
    if (text.size() > 19) {
      if (text[19] != '.') return bad();
      int64_t scale = 100000;
      for (size_t i = 20; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch < '0' || ch > '9') return bad();
        micros += (ch - '0') * scale;
        scale /= 10;
      }
    }
  }
  if (year == 0 && mon == 0 && day == 0) return SystemTime{};
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  const std::time_t secs = std::mktime(&tm);
  return SystemTime(std::chrono::seconds(secs)) + std::chrono::microseconds(micros);
}

std::string FormatDateTime(SystemTime t) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
  auto secs = std::chrono::floor<std::chrono::seconds>(micros);
  const int64_t frac = (micros - secs).count();
  const std::time_t tt = secs.count();
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

}  // namespace portix::framework::database
