#include "pkg/constants/json.h"

#include <cmath>

namespace portix::constants::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Deeper input is refused: the parser recurses once per level.
constexpr size_t kMaxDepth = 1000;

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

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  Result<Node> ParseDocument() {
    Node node;
    SkipSpace();
    if (!ParseValue(node, 0)) return Fail(error_);
    return node;
  }

  // Whole-text validation: one value and nothing but white space after it.
  bool ParseAll(Node& node) {
    SkipSpace();
    if (!ParseValue(node, 0)) return false;
    SkipSpace();
    return pos_ == in_.size();
  }

 private:
  bool Failure(std::string description) {
    SyntaxError se{pos_, description};
    error_ = Error::Typed(std::move(se), std::move(description));
    return false;
  }
  bool UnexpectedHere(std::string_view context) {
    if (pos_ >= in_.size()) return Failure("unexpected end of JSON input");
    const char c = in_[pos_];
    std::string shown =
        (c >= 0x20 && c < 0x7F) ? fmt::format("'{}'", c) : fmt::format("byte 0x{:02x}", uint8_t(c));
    return Failure(fmt::format("invalid character {} {}", shown, context));
  }
  void SkipSpace() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool Literal(std::string_view word) {
    for (char c : word) {
      if (pos_ >= in_.size() || in_[pos_] != c) {
        return UnexpectedHere(fmt::format("in literal {} (expecting '{}')", word, c));
      }
      ++pos_;
    }
    return true;
  }

  bool ParseValue(Node& node, size_t depth) {
    if (depth > kMaxDepth) return Failure("exceeded max depth");
    node.begin = pos_;
    if (pos_ >= in_.size()) return Failure("unexpected end of JSON input");
    switch (in_[pos_]) {
      case '{':
        if (!ParseObject(node, depth)) return false;
        break;
      case '[':
        if (!ParseArray(node, depth)) return false;
        break;
      case '"':
        node.kind = Node::Kind::kString;
        if (!ParseString(node.text)) return false;
        break;
      case 't':
        node.kind = Node::Kind::kBool;
        node.boolean = true;
        if (!Literal("true")) return false;
        break;
      case 'f':
        node.kind = Node::Kind::kBool;
        if (!Literal("false")) return false;
        break;
      case 'n':
        node.kind = Node::Kind::kNull;
        if (!Literal("null")) return false;
        break;
      default:
        if (in_[pos_] == '-' || (in_[pos_] >= '0' && in_[pos_] <= '9')) {
          node.kind = Node::Kind::kNumber;
          if (!ParseNumber(node.text)) return false;
        } else {
          return UnexpectedHere("looking for beginning of value");
        }
    }
    node.end = pos_;
    return true;
  }

  bool ParseObject(Node& node, size_t depth) {
    node.kind = Node::Kind::kObject;
    ++pos_;
    SkipSpace();
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (pos_ >= in_.size() || in_[pos_] != '"') {
        return UnexpectedHere("looking for beginning of object key string");
      }
      auto& member = node.members.emplace_back();
      if (!ParseString(member.first)) return false;
      SkipSpace();
      if (pos_ >= in_.size() || in_[pos_] != ':') {
        return UnexpectedHere("after object key");
      }
      ++pos_;
      SkipSpace();
      if (!ParseValue(member.second, depth + 1)) return false;
      SkipSpace();
      if (pos_ < in_.size() && in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < in_.size() && in_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return UnexpectedHere("after object key:value pair");
    }
  }

  bool ParseArray(Node& node, size_t depth) {
    node.kind = Node::Kind::kArray;
    ++pos_;
    SkipSpace();
    if (pos_ < in_.size() && in_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (!ParseValue(node.items.emplace_back(), depth + 1)) return false;
      SkipSpace();
      if (pos_ < in_.size() && in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < in_.size() && in_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return UnexpectedHere("after array element");
    }
  }

  bool Digits() {
    if (pos_ >= in_.size() || in_[pos_] < '0' || in_[pos_] > '9') {
      return UnexpectedHere("in numeric literal");
    }
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    return true;
  }

  bool ParseNumber(std::string& text) {
    const size_t start = pos_;
    if (in_[pos_] == '-') ++pos_;
    if (pos_ < in_.size() && in_[pos_] == '0') {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!Digits()) return false;
    }
    text.assign(in_.substr(start, pos_ - start));
    return true;
  }

  bool Hex4(uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= in_.size()) return Failure("unexpected end of JSON input");
      const char c = in_[pos_];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= uint32_t(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= uint32_t(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= uint32_t(c - 'A' + 10);
      } else {
        return UnexpectedHere("in \\u hexadecimal character escape");
      }
      ++pos_;
    }
    return true;
  }

  bool ParseString(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    while (true) {
      if (pos_ >= in_.size()) return Failure("unexpected end of JSON input");
      const char c = in_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return UnexpectedHere("in string literal");
      if (c != '\\') {
        // Copy a run of plain bytes at once.
        size_t end = pos_ + 1;
        while (end < in_.size() && in_[end] != '"' && in_[end] != '\\' &&
               static_cast<unsigned char>(in_[end]) >= 0x20) {
          ++end;
        }
        out.append(in_.substr(pos_, end - pos_));
        pos_ = end;
        continue;
      }
      ++pos_;
      if (pos_ >= in_.size()) return Failure("unexpected end of JSON input");
      const char e = in_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate needs its low half; alone it reads as U+FFFD.
            if (pos_ + 6 <= in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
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
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          --pos_;
          return UnexpectedHere("in string escape code");
      }
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  Error error_;
};

void AppendNodeText(std::string& out, const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      out.append("null");
      break;
    case Node::Kind::kBool:
      out.append(node.boolean ? "true" : "false");
      break;
    case Node::Kind::kNumber:
      out.append(node.text);
      break;
    case Node::Kind::kString:
      Writer::AppendQuoted(out, node.text);
      break;
    case Node::Kind::kArray:
      out.push_back('[');
      for (size_t i = 0; i < node.items.size(); ++i) {
        if (i) out.push_back(',');
        AppendNodeText(out, node.items[i]);
      }
      out.push_back(']');
      break;
    case Node::Kind::kObject:
      out.push_back('{');
      for (size_t i = 0; i < node.members.size(); ++i) {
        if (i) out.push_back(',');
        Writer::AppendQuoted(out, node.members[i].first);
        out.push_back(':');
        AppendNodeText(out, node.members[i].second);
      }
      out.push_back('}');
      break;
  }
}

void WriteNode(Writer& w, const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      w.Null();
      break;
    case Node::Kind::kBool:
      w.Bool(node.boolean);
      break;
    case Node::Kind::kNumber: {
      // Keep the literal as written.
      std::string text;
      AppendNodeText(text, node);
      w.Raw(text);
      break;
    }
    case Node::Kind::kString:
      w.String(node.text);
      break;
    case Node::Kind::kArray:
      w.BeginArray();
      for (const Node& item : node.items) WriteNode(w, item);
      w.EndArray();
      break;
    case Node::Kind::kObject:
      w.BeginObject();
      for (const auto& [k, v] : node.members) {
        w.Key(k);
        WriteNode(w, v);
      }
      w.EndObject();
      break;
  }
}

}  // namespace

void Writer::AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  size_t run = 0;  // start of the pending run of bytes copied as they are
  auto flush = [&] { out.append(s.substr(run, i - run)); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
      ++i;
      continue;
    }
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
  Node node;
  Parser parser(text);
  if (!parser.ParseAll(node)) return false;
  if (node.kind == Node::Kind::kNumber) {
    BeforeValue();
    out_.append(node.text);
    return true;
  }
  WriteNode(*this, node);
  return true;
}

Result<Node> ParseFirst(std::string_view input) { return Parser(input).ParseDocument(); }

std::string NodeText(const Node& node) {
  std::string out;
  AppendNodeText(out, node);
  return out;
}

namespace detail {

std::string JoinPath(const std::vector<std::string_view>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out.push_back('.');
    out.append(path[i]);
  }
  return out;
}

std::string_view KindName(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kBool:
      return "bool";
    case Node::Kind::kNumber:
      return "number";
    case Node::Kind::kString:
      return "string";
    case Node::Kind::kArray:
      return "array";
    case Node::Kind::kObject:
      return "object";
  }
  return "value";
}

bool EqualFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace detail

}  // namespace portix::constants::json
