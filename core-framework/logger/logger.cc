/*
 * Turns log records into single text lines on standard error: Info and Error pass a level word to
 * WriteStderr, which takes the current time, has FormatLine build the line and writes it out.
 * Values are quoted through Quote only when NeedsQuoting picks them out, and CallerText with
 * WithCaller builds the "caller" attribute.
 */
#include "core-framework/logger/logger.h"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace portix::framework::logger {

namespace {

// An empty value, bytes at or below the space, '=', '"' and DEL force quoting; bytes from 0x80 up
// do not, so UTF-8 text stays bare.
bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (!NeedsQuoting(v)) {
    out.append(v);
    return;
  }
  out.append(Quote(v));
}

void WriteStderr(std::string_view level, std::string_view msg, std::span<const Attr> attrs) {
  std::string line = FormatLine(std::chrono::system_clock::now(), level, msg, attrs);
  std::string_view rest = line;
  // write may accept only part of the line, so the rest is written again until nothing is left;
  // EINTR retries, and any other failure drops the rest without reporting it.
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other control bytes and DEL become \xNN with two lower-case hex digits, e.g. 0x01
        // becomes \x01.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string CallerText(std::string_view file, unsigned line) {
  size_t slash = file.rfind('/');
  // "a/b/c.cc" has its slash at 3, dir "a/b" and last_dir "b", giving "b/c.cc:12"; no slash, or
  // only a leading one as in "/c.cc", keeps the whole path.
  if (slash == std::string_view::npos || slash == 0) return fmt::format("{}:{}", file, line);
  std::string_view dir = file.substr(0, slash);
  size_t prev = dir.rfind('/');
  std::string_view last_dir = prev == std::string_view::npos ? dir : dir.substr(prev + 1);
  return fmt::format("{}/{}:{}", last_dir, file.substr(slash + 1), line);
}

Attr WithCaller(const std::source_location& where) {
  return Attr{"caller", CallerText(where.file_name(), where.line())};
}

std::string FormatLine(SystemTime now, std::string_view level, std::string_view msg,
                       std::span<const Attr> attrs) {
  time_t tt = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  // localtime_r uses the process's zone; tm counts years from 1900 and months from 0, hence the
  // +1900 and +1.
  localtime_r(&tt, &tm);
  std::string line =
      fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {} {}", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level, msg);
  for (const Attr& a : attrs) {
    line.push_back(' ');
    line.append(a.key);
    line.push_back('=');
    AppendValue(line, a.value);
  }
  line.push_back('\n');
  return line;
}

void Info(std::string_view msg, std::initializer_list<Attr> attrs) {
  WriteStderr("INFO", msg, attrs);
}
void Error(std::string_view msg, std::initializer_list<Attr> attrs) {
  WriteStderr("ERROR", msg, attrs);
}

}  // namespace portix::framework::logger
