/*
 * Turns log entries into single lines and sends them to write targets. EncodeEntry writes the
 * level, time and message itself and passes the fields to JsonEncoder, which also writes nested
 * objects and arrays through marshaler callbacks. Strings go through AppendJsonString, and
 * timestamps go through AppendTime, which keeps a per-thread cache of the current second's text.
 * IoCore encodes into a per-thread buffer and hands the finished line to its WriteSyncer in one
 * call. TeeCore passes each entry to the cores that accept its level and keeps the first flush
 * error.
 */
#include "pkg/logger/core.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

namespace portix::logger {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes written into a JSON string as they are: printable ASCII except '"' and '\\'.
constexpr auto kPlainAscii = [] {
  std::array<bool, 256> plain{};
  // The range stops at 0x80, so DEL (0x7F) passes through unescaped, and every byte from 0x80 up
  // goes to the UTF-8 check.
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// Length of the valid UTF-8 sequence at the start of `s` (s non-empty, s[0] >= 0x80), or 0.
size_t ValidUtf8Length(std::string_view s) noexcept {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  // cont checks the index against the size, so a sequence cut short at the end of s is rejected
  // instead of read past. Lead bytes 0x80 to 0xC1 and from 0xF5 up fall through to 0; for example,
  // 0xE0 0x80 0x80 is rejected because its second byte is below 0xA0.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void AppendFloat(fmt::memory_buffer& out, double v) {
  // JSON has no literal for NaN or infinity, so these values are written as quoted strings.
  if (std::isnan(v)) {
    out.append(std::string_view("\"NaN\""));
  } else if (std::isinf(v)) {
    out.append(v > 0 ? std::string_view("\"+Inf\"") : std::string_view("\"-Inf\""));
  } else {
    char buf[400];
    // Fixed notation never uses an exponent. The longest fixed text of a finite double is a few
    // hundred characters (309 integer digits at the largest), so 400 bytes is enough.
    auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    out.append(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
  }
}

template <class I>
void AppendInt(fmt::memory_buffer& out, I v) {
  // 24 bytes hold the 20 digits of UINT64_MAX, or the sign and 19 digits of INT64_MIN.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

void AppendDurationText(fmt::memory_buffer& out, Duration d) {
  out.push_back('"');
  out.append(FormatDuration(d));
  out.push_back('"');
}

void AppendQuotedTime(fmt::memory_buffer& out, SystemTime t) {
  out.push_back('"');
  AppendTime(out, t);
  out.push_back('"');
}

// Writes fields as JSON object members or array elements into one buffer.
class JsonEncoder final : public ObjectEncoder, public ArrayEncoder {
 public:
  // When first is true, no member precedes in the current object or array, so the next member is
  // written without a leading comma.
  JsonEncoder(fmt::memory_buffer& out, bool first) : out_(out), first_(first) {}

  void AddString(std::string_view key, std::string_view value) override {
    Key(key);
    AppendJsonString(out_, value);
  }
  void AddInt64(std::string_view key, int64_t value) override {
    Key(key);
    AppendInt(out_, value);
  }
  void AddUint64(std::string_view key, uint64_t value) override {
    Key(key);
    AppendInt(out_, value);
  }
  void AddBool(std::string_view key, bool value) override {
    Key(key);
    out_.append(value ? std::string_view("true") : std::string_view("false"));
  }
  void AddFloat64(std::string_view key, double value) override {
    Key(key);
    AppendFloat(out_, value);
  }
  void AddDuration(std::string_view key, Duration value) override {
    Key(key);
    AppendDurationText(out_, value);
  }
  void AddTime(std::string_view key, SystemTime value) override {
    Key(key);
    AppendQuotedTime(out_, value);
  }
  void AddAny(std::string_view key, const nlohmann::json& value) override {
    Key(key);
    WriteAny(value);
  }
  Error AddObjectRef(std::string_view key, ObjectMarshalerRef value) override {
    Key(key);
    // The marshaler writes its members back into this same encoder, between the braces that Nested
    // adds.
    return Nested('{', '}', [&] { return value.marshal(value.self, *this); });
  }
  Error AddArrayRef(std::string_view key, ArrayMarshalerRef value) override {
    Key(key);
    return Nested('[', ']', [&] { return value.marshal(value.self, *this); });
  }

  void AppendString(std::string_view value) override {
    Sep();
    AppendJsonString(out_, value);
  }
  void AppendInt64(int64_t value) override {
    Sep();
    AppendInt(out_, value);
  }
  void AppendUint64(uint64_t value) override {
    Sep();
    AppendInt(out_, value);
  }
  void AppendBool(bool value) override {
    Sep();
    out_.append(value ? std::string_view("true") : std::string_view("false"));
  }
  void AppendFloat64(double value) override {
    Sep();
    AppendFloat(out_, value);
  }
  void AppendDuration(Duration value) override {
    Sep();
    AppendDurationText(out_, value);
  }
  void AppendTime(SystemTime value) override {
    Sep();
    AppendQuotedTime(out_, value);
  }
  void AppendAny(const nlohmann::json& value) override {
    Sep();
    WriteAny(value);
  }
  Error AppendObjectRef(ObjectMarshalerRef value) override {
    Sep();
    return Nested('{', '}', [&] { return value.marshal(value.self, *this); });
  }
  Error AppendArrayRef(ArrayMarshalerRef value) override {
    Sep();
    return Nested('[', ']', [&] { return value.marshal(value.self, *this); });
  }

  // Whether anything was written.
  bool wrote() const noexcept { return !first_; }

 private:
  // The comma is written only before the second and later members, so a container never starts or
  // ends with a comma.
  void Sep() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }
  void Key(std::string_view key) {
    Sep();
    AppendJsonString(out_, key);
    out_.push_back(':');
  }
  // The open bracket resets first_ so the nested members start without a comma. After closing,
  // first_ is cleared so the outer container's next member gets one. The close bracket is written
  // even when body fails, which keeps the line well formed for the error member that Field::AddTo
  // adds next.
  template <class F>
  Error Nested(char open, char close, F&& body) {
    out_.push_back(open);
    first_ = true;
    Error err = body();
    out_.push_back(close);
    first_ = false;
    return err;
  }
  void WriteAny(const nlohmann::json& value) {
    // The value is written compactly with no indentation, and non-ASCII text is kept as it is.
    // Invalid UTF-8 inside the value is replaced instead of making dump throw.
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out_.append(text);
  }

  fmt::memory_buffer& out_;
  bool first_;
};

// Per-thread cache of the date, time and offset text of the last second formatted.
struct TimeCache {
  // INT64_MIN matches no real second, so the first call on each thread always fills the cache.
  int64_t second = INT64_MIN;
  // Only the first 19 bytes are read; nothing writes or reads a terminator.
  char date[20];  // "YYYY-MM-DDTHH:MM:SS"
  // "+hh:mm" is six characters, so eight bytes leave room.
  char zone[8];   // "Z" or "+hh:mm"
  size_t zone_len = 0;
};

}  // namespace

void AppendJsonString(fmt::memory_buffer& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] {
    if (i > start) out.append(s.substr(start, i - start));
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (kPlainAscii[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // The tail from i onward is passed, so ValidUtf8Length can see whether the whole sequence
      // fits in s.
      size_t n = ValidUtf8Length(s.substr(i));
      if (n > 0) {
        i += n;
        continue;
      }
      flush();
      out.append(std::string_view("\\ufffd"));
      start = ++i;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out.append(std::string_view("\\\""));
        break;
      case '\\':
        out.append(std::string_view("\\\\"));
        break;
      case '\n':
        out.append(std::string_view("\\n"));
        break;
      case '\r':
        out.append(std::string_view("\\r"));
        break;
      case '\t':
        out.append(std::string_view("\\t"));
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(std::string_view(esc, 6));
      }
    }
    // Moving start past the escaped byte keeps flush from copying the raw byte after its escape.
    start = ++i;
  }
  flush();
  out.push_back('"');
}

void AppendTime(fmt::memory_buffer& out, SystemTime t) {
  thread_local TimeCache cache;
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  int64_t nanos = (since - secs).count();
  // localtime_r runs only when the whole second changes; lines within the same second reuse the
  // cached text.
  if (secs.count() != cache.second) {
    time_t tt = static_cast<time_t>(secs.count());
    struct tm tm {};
    localtime_r(&tt, &tm);
    fmt::format_to_n(cache.date, sizeof(cache.date), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
    // tm_gmtoff is the offset in seconds east of UTC. For example, 19800 gives a = 19800, 19800 /
    // 3600 = 5 and (19800 % 3600) / 60 = 30, so the text is "+05:30"; -18000 gives "-05:00".
    long off = tm.tm_gmtoff;
    if (off == 0) {
      cache.zone[0] = 'Z';
      cache.zone_len = 1;
    } else {
      char sign = off < 0 ? '-' : '+';
      long a = off < 0 ? -off : off;
      auto res = fmt::format_to_n(cache.zone, sizeof(cache.zone), "{}{:02d}:{:02d}", sign, a / 3600,
                                  (a % 3600) / 60);
      cache.zone_len = res.size;
    }
    cache.second = secs.count();
  }
  out.append(std::string_view(cache.date, 19));
  // Digits are filled from the right, so leading zeros stay: 5ns gives ".000000005", and
  // 120000000ns gives ".120000000", trimmed to ".12". At least one digit is non-zero, so trimming
  // never reaches the dot.
  if (nanos > 0) {
    char frac[10];
    frac[0] = '.';
    int64_t v = nanos;
    for (int i = 9; i >= 1; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    size_t len = 10;
    while (frac[len - 1] == '0') --len;
    out.append(std::string_view(frac, len));
  }
  out.append(std::string_view(cache.zone, cache.zone_len));
}

void AppendFields(fmt::memory_buffer& out, std::span<const Field* const> fields, bool first) {
  JsonEncoder enc(out, first);
  for (const Field* f : fields) f->AddTo(enc);
}

void EncodeEntry(Format format, const Entry& entry, std::string_view context,
                 std::span<const Field* const> fields, fmt::memory_buffer& out) {
  if (format == Format::kJson) {
    out.append(std::string_view("{\"level\":\""));
    out.append(LevelName(entry.level));
    out.append(std::string_view("\",\"ts\":\""));
    AppendTime(out, entry.time);
    out.append(std::string_view("\",\"msg\":"));
    AppendJsonString(out, entry.message);
    // The context is already encoded as member text and needs only a separating comma. The fields
    // follow with first false because msg precedes them.
    if (!context.empty()) {
      out.push_back(',');
      out.append(context);
    }
    AppendFields(out, fields, false);
    out.append(std::string_view("}\n"));
    return;
  }
  // In text form the message is written raw, without escaping, so a newline in it splits the line.
  AppendTime(out, entry.time);
  out.push_back('\t');
  out.append(LevelName(entry.level));
  out.push_back('\t');
  out.append(entry.message);
  // When there is no context and no field writes anything, the output is cut back to this mark, so
  // the line ends right after the message.
  size_t mark = out.size();
  out.append(std::string_view("\t{"));
  out.append(context);
  // A non-empty context means members already exist, so wrote() is true from the start and the
  // braces are always kept.
  JsonEncoder enc(out, context.empty());
  for (const Field* f : fields) f->AddTo(enc);
  if (enc.wrote()) {
    out.push_back('}');
  } else {
    out.resize(mark);
  }
  out.push_back('\n');
}

Error FdWriteSyncer::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  // A partial write leaves the rest of the line to write again, and EINTR is retried. Any other
  // error returns at once, and the unwritten rest of the line is dropped. Holding the mutex across
  // the loop keeps lines from different threads from interleaving between partial writes.
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write log line failed: {}", std::strerror(errno));
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Lines are written unbuffered, so there is nothing to flush.
Error FdWriteSyncer::Sync() { return {}; }

void IoCore::Write(const Entry& entry, std::string_view context,
                   std::span<const Field* const> fields) {
  // One reusable buffer per thread; a marshaler that logs while a line is being encoded gets a
  // buffer of its own.
  thread_local fmt::memory_buffer buffer;
  // busy marks the per-thread buffer as in use. A field marshaler that logs during EncodeEntry
  // would otherwise clear the buffer holding the outer line.
  thread_local bool busy = false;
  if (busy) {
    fmt::memory_buffer local;
    EncodeEntry(format_, entry, context, fields, local);
    (void)out_->Write(std::string_view(local.data(), local.size()));
    return;
  }
  busy = true;
  buffer.clear();
  EncodeEntry(format_, entry, context, fields, buffer);
  // Write errors are the logger's own concern: there is nowhere better to report them.
  (void)out_->Write(std::string_view(buffer.data(), buffer.size()));
  // Do not keep a huge buffer alive after one oversized line.
  if (buffer.capacity() > 64 * 1024) buffer = fmt::memory_buffer();
  busy = false;
}

Error IoCore::Sync() { return out_->Sync(); }

Error IoCore::SyncWithin(const Context& ctx) { return out_->SyncWithin(ctx); }

// True when any member core accepts the level; Write then asks each core again for its own range.
bool TeeCore::Enabled(Level level) const noexcept {
  for (const auto& core : cores_) {
    if (core->Enabled(level)) return true;
  }
  return false;
}

void TeeCore::Write(const Entry& entry, std::string_view context,
                    std::span<const Field* const> fields) {
  for (const auto& core : cores_) {
    if (core->Enabled(entry.level)) core->Write(entry, context, fields);
  }
}

Error TeeCore::Sync() {
  // Every core is flushed even after one fails; later errors are dropped in favour of the first.
  Error first;
  for (const auto& core : cores_) {
    Error err = core->Sync();
    if (err && !first) first = err;
  }
  return first;
}

Error TeeCore::SyncWithin(const Context& ctx) {
  Error first;
  for (const auto& core : cores_) {
    Error err = core->SyncWithin(ctx);
    if (err && !first) first = err;
  }
  return first;
}

}  // namespace portix::logger
