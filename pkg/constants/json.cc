#include "pkg/constants/json.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pkg/base/excerpt.h"

namespace portix::constants::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Which bytes end a run for RunEnd below, one entry a byte value.
template <bool kPastAscii, char... kStops>
constexpr std::array<bool, 256> kRunEnds = [] {
  std::array<bool, 256> ends{};
  for (int b = 0; b < 256; ++b) {
    ends[b] =
        b < 0x20 || (kPastAscii && b >= 0x80) || ((b == static_cast<unsigned char>(kStops)) || ...);
  }
  return ends;
}();

// The first byte at or after s[i] that is a control byte, one of `kStops`, or (kPastAscii) one
// from 0x80 on; s.size() when there is none. Where the processor has SSE2 (every x86-64 one),
// bytes are looked at sixteen together, and four such blocks are tested at once while 64 bytes
// are left: the loop then takes one branch per 64 bytes, and its speed depends little on where
// the linker happens to place it. Compared as signed bytes, those from 0x80 on are negative, so
// one comparison with the blank finds them with the control bytes; without them, a byte is a
// control byte when its unsigned minimum with 0x1f is itself.
template <bool kPastAscii, char... kStops>
size_t RunEnd(std::string_view s, size_t i) {
#if defined(__SSE2__)
  const auto stops = [](const char* p) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = kPastAscii ? _mm_cmplt_epi8(x, _mm_set1_epi8(0x20))
                                       : _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1f)), x);
    return (control | ... | _mm_cmpeq_epi8(x, _mm_set1_epi8(kStops)));
  };
  const auto bits = [](__m128i stop) {
    return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(stop)));
  };
  const char* const data = s.data();
  for (; i + 64 <= s.size(); i += 64) {
    const __m128i a = stops(data + i);
    const __m128i b = stops(data + i + 16);
    const __m128i c = stops(data + i + 32);
    const __m128i d = stops(data + i + 48);
    if (_mm_movemask_epi8(a | b | c | d) != 0) {
      const uint64_t mask = bits(a) | bits(b) << 16 | bits(c) << 32 | bits(d) << 48;
      return i + static_cast<size_t>(std::countr_zero(mask));
    }
  }
  for (; i + 16 <= s.size(); i += 16) {
    const uint64_t mask = bits(stops(data + i));
    if (mask != 0) return i + static_cast<size_t>(std::countr_zero(mask));
  }
#endif
  // The bytes after the last whole block, all of them in a string shorter than a block (most of
  // the keys and values of a request and of its access line): one look-up a byte.
  constexpr const std::array<bool, 256>& ends = kRunEnds<kPastAscii, kStops...>;
  while (i < s.size() && !ends[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// The first byte at or after s[i] that ends a run of bytes a skipped string holds as they are: a
// quote, a backslash or a control byte; s.size() when there is none.
size_t PlainRunEnd(std::string_view s, size_t i) { return RunEnd<false, '"', '\\'>(s, i); }

// The first byte at or after s[i] that ends a run of plain ASCII in a string that is decoded: a
// quote, a backslash, a control byte or one past ASCII; s.size() when there is none.
size_t AsciiRunEnd(std::string_view s, size_t i) { return RunEnd<true, '"', '\\'>(s, i); }

// The first byte at or after s[i] that a quoted string the writer makes does not hold as it is;
// s.size() when there is none. It holds printable ASCII as it is, but for the quote, the backslash
// and the HTML-sensitive '<', '>' and '&'.
size_t WrittenRunEnd(std::string_view s, size_t i) {
  return RunEnd<true, '"', '\\', '<', '>', '&'>(s, i);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not valid UTF-8.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Appends `s`, whose first `i` bytes need no escape, escaped for a quoted string, and the closing
// quote. Kept out of AppendQuoted so that the compiler inlines the appends of its plain-text path.
[[gnu::noinline]] void AppendEscaped(std::string& out, std::string_view s, size_t i) {
  size_t run = 0;  // start of the pending run of bytes copied as they are
  auto flush = [&] { out.append(s.substr(run, i - run)); };
  while (true) {
    i = WrittenRunEnd(s, i);
    if (i >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      flush();
      switch (b) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      run = ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      flush();
      out.append("\\ufffd");
      run = ++i;
      continue;
    }
    if (len == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      flush();
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      run = i;
      continue;
    }
    i += len;
  }
  flush();
  out.push_back('"');
}

}  // namespace

void Writer::AppendQuoted(std::string& out, std::string_view s) {
  // Room for the text, its quotes and a little of what follows, taken at once: growing to the
  // text's exact size would take a buffer twice as large at the closing quote, and copy it all.
  const size_t need = out.size() + s.size() + 2;
  if (need > out.capacity()) out.reserve(std::max(need + need / 8, 2 * out.capacity()));
  out.push_back('"');
  // Most text needs no escape: a tight scan finds the first byte that does, if any.
  const size_t i = WrittenRunEnd(s, 0);
  if (i < s.size()) return AppendEscaped(out, s, i);
  out.append(s);
  out.push_back('"');
}

void Writer::NewLine(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * static_cast<size_t>(indent_), ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back() > 0) out_.push_back(',');
  if (indent_ > 0) NewLine(counts_.size());
  ++counts_.back();
}

void Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Double(double v) {
  if (!std::isfinite(v)) {
    Null();
    return;
  }
  BeforeValue();
  char buf[40];
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string text(buf, r.ptr);
    // "1e-07" -> "1e-7", like the standard form.
    const size_t e = text.find('e');
    if (e != std::string::npos && e + 3 < text.size() + 1 && text[e + 2] == '0' &&
        text.size() - e == 4) {
      text.erase(e + 2, 1);
    }
    out_.append(text);
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out_.append(buf, r.ptr);
  }
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  counts_.push_back(0);
}

void Writer::Key(std::string_view key) {
  if (counts_.back() > 0) out_.push_back(',');
  if (indent_ > 0) NewLine(counts_.size());
  ++counts_.back();
  AppendQuoted(out_, key);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  after_key_ = true;
}

void Writer::EndObject() {
  const size_t n = counts_.back();
  counts_.pop_back();
  if (n > 0 && indent_ > 0) NewLine(counts_.size());
  out_.push_back('}');
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  counts_.push_back(0);
}

void Writer::EndArray() {
  const size_t n = counts_.back();
  counts_.pop_back();
  if (n > 0 && indent_ > 0) NewLine(counts_.size());
  out_.push_back(']');
}

bool Writer::Raw(std::string_view text) {
  // Validate the whole text first, so that nothing is written for invalid text.
  detail::Reader check(text, /*replace_invalid=*/false);
  if (!check.SkipValue()) return false;
  check.SkipSpace();
  if (check.offset() != text.size()) return false;
  // Invalid UTF-8 is kept here and written as \ufffd by AppendQuoted.
  detail::Reader copy(text, /*replace_invalid=*/false);
  return copy.CopyValue(*this);
}

namespace detail {

namespace {

// The code point at s[i] (advancing i); an invalid byte reads as U+FFFD and advances by one.
char32_t DecodeRune(std::string_view s, size_t& i) {
  const size_t len = Utf8SequenceLength(s, i);
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (len == 0) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = 0;
  switch (len) {
    case 1:
      cp = b0;
      break;
    case 2:
      cp = b0 & 0x1F;
      break;
    case 3:
      cp = b0 & 0x0F;
      break;
    default:
      cp = b0 & 0x07;
  }
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

char32_t SimpleFold(char32_t c) {
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) noexcept {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[j]);
    if (x < 0x80 && y < 0x80) {
      if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
      if (x != y) return false;
      ++i;
      ++j;
      continue;
    }
    const char32_t cx = DecodeRune(a, i);
    const char32_t cy = DecodeRune(b, j);
    if (cx != cy && SimpleFold(cx) != SimpleFold(cy)) return false;
  }
  return i == a.size() && j == b.size();
}

bool Reader::FailAt(size_t offset, std::string description) {
  if (!syntax_) {
    SyntaxError se{offset, description};
    syntax_ = Error::Typed(std::move(se), std::move(description));
  }
  return false;
}

bool Reader::Fail(std::string_view context) {
  if (pos_ >= in_.size()) return FailAt(in_.size(), "unexpected end of JSON input");
  const char c = in_[pos_];
  std::string shown =
      (c >= 0x20 && c < 0x7F) ? fmt::format("'{}'", c) : fmt::format("byte 0x{:02x}", uint8_t(c));
  return FailAt(pos_ + 1, fmt::format("invalid character {} {}", shown, context));
}

bool Reader::Expect(char c, std::string_view context) {
  if (pos_ < in_.size() && in_[pos_] == c) {
    ++pos_;
    return true;
  }
  return Fail(context);
}

char Reader::PeekValue() {
  if (failed()) return 0;
  SkipSpace();
  if (pos_ >= in_.size()) {
    Fail("");
    return 0;
  }
  const char c = in_[pos_];
  switch (c) {
    case '{':
    case '[':
    case '"':
    case 't':
    case 'f':
    case 'n':
    case '-':
      return c;
    default:
      if (c >= '0' && c <= '9') return c;
      Fail("looking for beginning of value");
      return 0;
  }
}

bool Reader::Literal(std::string_view word) {
  for (char c : word) {
    if (pos_ >= in_.size() || in_[pos_] != c) {
      return Fail(fmt::format("in literal {} (expecting '{}')", word, c));
    }
    ++pos_;
  }
  return true;
}

bool Reader::ReadLiteral(bool& value) {
  if (failed()) return false;
  switch (in_[pos_]) {
    case 't':
      value = true;
      return Literal("true");
    case 'f':
      value = false;
      return Literal("false");
    default:
      return Literal("null");
  }
}

bool Reader::Digits(std::string_view context) {
  if (pos_ >= in_.size() || in_[pos_] < '0' || in_[pos_] > '9') return Fail(context);
  while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
  return true;
}

bool Reader::ReadNumber(std::string_view& literal) {
  if (failed()) return false;
  const size_t start = pos_;
  if (in_[pos_] == '-') ++pos_;
  if (pos_ < in_.size() && in_[pos_] == '0') {
    ++pos_;
  } else if (!Digits("in numeric literal")) {
    return false;
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    ++pos_;
    if (!Digits("after decimal point in numeric literal")) return false;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (!Digits("in exponent of numeric literal")) return false;
  }
  literal = in_.substr(start, pos_ - start);
  return true;
}

bool Reader::Hex4(uint32_t& v) {
  v = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= in_.size()) return Fail("");
    const char c = in_[pos_];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= uint32_t(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= uint32_t(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= uint32_t(c - 'A' + 10);
    } else {
      return Fail("in \\u hexadecimal character escape");
    }
    ++pos_;
  }
  return true;
}

// At the byte after a backslash. Appends the escaped character to `out` unless it is null.
bool Reader::Escape(std::string* out) {
  if (pos_ >= in_.size()) return Fail("");
  char plain = 0;
  switch (in_[pos_]) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      return Fail("in string escape code");
  }
  ++pos_;
  if (plain != 0) {
    if (out != nullptr) out->push_back(plain);
    return true;
  }
  uint32_t cp = 0;
  if (!Hex4(cp)) return false;
  if (out == nullptr) return true;
  // A high surrogate with its low half makes one character; any other surrogate reads as
  // U+FFFD, and an escape after it is read on its own.
  if (cp >= 0xD800 && cp < 0xDC00 && pos_ + 6 <= in_.size() && in_[pos_] == '\\' &&
      in_[pos_ + 1] == 'u') {
    const size_t save = pos_;
    pos_ += 2;
    uint32_t lo = 0;
    if (!Hex4(lo)) return false;
    if (lo >= 0xDC00 && lo < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    } else {
      pos_ = save;
      cp = 0xFFFD;
    }
  } else if (cp >= 0xD800 && cp < 0xE000) {
    cp = 0xFFFD;
  }
  AppendUtf8(*out, cp);
  return true;
}

bool Reader::ReadString(std::string& out) {
  out.clear();
  if (failed()) return false;
  ++pos_;  // the opening quote
  const size_t n = in_.size();
  while (true) {
    const size_t run = pos_;
    while (true) {
      pos_ = AsciiRunEnd(in_, pos_);
      if (pos_ >= n || static_cast<unsigned char>(in_[pos_]) < 0x80) break;
      const size_t len = Utf8SequenceLength(in_, pos_);
      if (len == 0 && replace_) break;
      pos_ += len == 0 ? 1 : len;
    }
    out.append(in_.substr(run, pos_ - run));
    if (pos_ >= n) return Fail("");
    const auto b = static_cast<unsigned char>(in_[pos_]);
    if (b == '"') {
      ++pos_;
      return true;
    }
    if (b == '\\') {
      ++pos_;
      if (!Escape(&out)) return false;
    } else if (b < 0x20) {
      return Fail("in string literal");
    } else {
      out.append(kReplacement);  // a byte that is not valid UTF-8
      ++pos_;
    }
  }
}

bool Reader::SkipString() {
  ++pos_;  // the opening quote
  const size_t n = in_.size();
  while (true) {
    pos_ = PlainRunEnd(in_, pos_);
    if (pos_ >= n) return Fail("");
    const char b = in_[pos_];
    if (b == '"') {
      ++pos_;
      return true;
    }
    if (b != '\\') return Fail("in string literal");
    ++pos_;
    if (!Escape(nullptr)) return false;
  }
}

bool Reader::ReadKey(std::string_view& key) {
  // Most names need no decoding: view them in the input.
  const size_t start = pos_ + 1;
  size_t i = start;
  while (i < in_.size()) {
    const auto b = static_cast<unsigned char>(in_[i]);
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') {
      ++i;
    } else if (b >= 0x80) {
      const size_t len = Utf8SequenceLength(in_, i);
      if (len == 0) break;
      i += len;
    } else {
      break;
    }
  }
  if (i < in_.size() && in_[i] == '"') {
    key = in_.substr(start, i - start);
    pos_ = i + 1;
    return true;
  }
  if (!ReadString(key_)) return false;
  key = key_;
  return true;
}

bool Reader::Open() {
  if (failed()) return false;
  if (depth_ >= kMaxDepth) return FailAt(pos_ + 1, "exceeded max depth");
  ++depth_;
  ++pos_;
  return true;
}

bool Reader::NextElement(bool& first) {
  if (failed()) return false;
  SkipSpace();
  if (pos_ < in_.size() && in_[pos_] == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (first) {
    first = false;
    return true;
  }
  return Expect(',', "after array element");
}

bool Reader::NextMember(bool& first, std::string_view& key) {
  if (failed()) return false;
  SkipSpace();
  if (first) {
    first = false;
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      --depth_;
      return false;
    }
  } else {
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      --depth_;
      return false;
    }
    if (!Expect(',', "after object key:value pair")) return false;
    SkipSpace();
  }
  if (pos_ >= in_.size() || in_[pos_] != '"') {
    return Fail("looking for beginning of object key string");
  }
  if (!ReadKey(key)) return false;
  SkipSpace();
  return Expect(':', "after object key");
}

bool Reader::Walk(Writer* w) {
  // One bit per open container of this walk: set for an object.
  uint64_t objects[kMaxDepth / 64 + 1];
  size_t open = 0;
  auto is_object = [&] { return (objects[(open - 1) / 64] >> ((open - 1) % 64)) & 1; };
  std::string text;
  // An object's next key and the colon after it; the key goes to `w` when there is one.
  auto key_and_colon = [&]() -> bool {
    if (pos_ >= in_.size() || in_[pos_] != '"') {
      return Fail("looking for beginning of object key string");
    }
    if (w != nullptr) {
      if (!ReadString(text)) return false;
      w->Key(text);
    } else if (!SkipString()) {
      return false;
    }
    SkipSpace();
    return Expect(':', "after object key");
  };
  while (true) {
    // A value.
    const char c = PeekValue();
    if (c == 0) return false;
    switch (c) {
      case '{':
      case '[': {
        if (!Open()) return false;
        const uint64_t bit = uint64_t{1} << (open % 64);
        if (c == '{') {
          objects[open / 64] |= bit;
        } else {
          objects[open / 64] &= ~bit;
        }
        ++open;
        if (w != nullptr) c == '{' ? w->BeginObject() : w->BeginArray();
        SkipSpace();
        if (pos_ < in_.size() && in_[pos_] == (c == '{' ? '}' : ']')) break;  // empty
        if (c == '[') continue;
        if (!key_and_colon()) return false;
        continue;
      }
      case '"':
        if (w != nullptr) {
          if (!ReadString(text)) return false;
          w->String(text);
        } else if (!SkipString()) {
          return false;
        }
        break;
      case 't':
      case 'f':
      case 'n': {
        bool v = false;
        if (!ReadLiteral(v)) return false;
        if (w != nullptr) c == 'n' ? w->Null() : w->Bool(v);
        break;
      }
      default: {
        std::string_view literal;
        if (!ReadNumber(literal)) return false;
        if (w != nullptr) w->Number(literal);
      }
    }
    // After a value: close containers until one has more.
    while (true) {
      if (open == 0) return true;
      SkipSpace();
      if (pos_ >= in_.size()) return Fail("");
      const char next = in_[pos_];
      if (is_object()) {
        if (next == '}') {
          ++pos_;
          --depth_;
          --open;
          if (w != nullptr) w->EndObject();
          continue;
        }
        if (next != ',') return Fail("after object key:value pair");
        ++pos_;
        SkipSpace();
        if (!key_and_colon()) return false;
        break;
      }
      if (next == ']') {
        ++pos_;
        --depth_;
        --open;
        if (w != nullptr) w->EndArray();
        continue;
      }
      if (next != ',') return Fail("after array element");
      ++pos_;
      break;
    }
  }
}

void Reader::KeepTypeError(std::string_view got, size_t offset, std::string (*expected)()) {
  if (type_error_ || failed()) return;
  TypeError te{expected(), std::string(got), JoinPath(path), offset};
  std::string text =
      te.field.empty()
          ? fmt::format("a JSON {} cannot be stored in a value of type {}", te.got, te.expected)
          : fmt::format("a JSON {} cannot be stored in field {} of type {}", te.got, te.field,
                        te.expected);
  type_error_ = Error::Typed(std::move(te), std::move(text));
}

void Reader::Mismatch(char c, std::string (*expected)()) {
  std::string_view got;
  switch (c) {
    case '{':
      got = "object";
      break;
    case '[':
      got = "array";
      break;
    case '"':
      got = "string";
      break;
    case 't':
    case 'f':
      got = "bool";
      break;
    case 'n':
      got = "null";
      break;
    default:
      got = "number";
  }
  // For a container the offset is just after its opening bracket, for a literal just after it.
  const size_t bracket_end = pos_ + 1;
  if (!SkipValue()) return;
  KeepTypeError(got, (c == '{' || c == '[') ? bracket_end : pos_, expected);
}

void Reader::MismatchNumber(std::string_view literal, std::string (*expected)()) {
  KeepTypeError(fmt::format("number {}", Excerpt(literal)), pos_, expected);
}

Error Reader::TakeError() {
  if (syntax_) return std::move(syntax_);
  return std::move(type_error_);
}

bool BelowOne(std::string_view number) noexcept {
  // The number is below 10^(lead + exponent), where `lead` counts the integer digits from the
  // first nonzero one, or minus the zeros between the point and the first nonzero digit. Both
  // counts are capped far from the int64 range, so digits and exponents of any length are safe.
  constexpr int64_t kCap = int64_t{1} << 40;
  size_t i = 0;
  if (i < number.size() && number[i] == '-') ++i;
  int64_t lead = 0;
  bool nonzero = false;
  bool point = false;
  for (; i < number.size(); ++i) {
    const char c = number[i];
    if (c == '.') {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    if (c != '0') nonzero = true;
    if (nonzero && !point) {
      lead = std::min(lead + 1, kCap);
    } else if (!nonzero && point) {
      lead = std::max(lead - 1, -kCap);
    }
  }
  if (!nonzero) return true;
  int64_t exponent = 0;
  bool negative = false;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
    for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) {
      exponent = std::min(exponent * 10 + (number[i] - '0'), kCap);
    }
  }
  return lead + (negative ? -exponent : exponent) <= 0;
}

std::string JoinPath(const std::vector<std::string_view>& path) {
  std::string out;
  // A map's keys come from the request: each part is quoted by its excerpt.
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out.push_back('.');
    out.append(Excerpt(path[i]));
  }
  return out;
}

}  // namespace detail

}  // namespace portix::constants::json
