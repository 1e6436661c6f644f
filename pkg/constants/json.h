#pragma once

// The service's JSON form, both directions, with fixed settings:
//  - strings escape '<', '>', '&' as \u003c, \u003e, \u0026, U+2028/U+2029 as \u2028/\u2029,
//    and invalid UTF-8 as U+FFFD;
//  - map members are written in ascending key order, record members in their declared order;
//  - reading takes the first JSON value of the input only, in one pass straight into the
//    destination: members a record does not have are skipped without building anything, and
//    a list grows only by what it holds. Member names match regardless of case (Unicode simple
//    case folding: "ſ" matches "s", the Kelvin sign "k"); of several members that match one
//    record member, each is decoded in turn, so the last one wins. In strings each byte that is
//    not valid UTF-8, and each unpaired surrogate escape, reads as U+FFFD. Nesting deeper than
//    10,000 levels is a syntax error; skipping never recurses, so any depth is safe on a small
//    stack.
//
// A record takes part by an ADL function that lists its members in order, once for both
// directions:
//
//   struct UserAccountsRequestDTO { std::vector<std::string> UserAccounts; };
//   template <class V> void JsonFields(V& v, UserAccountsRequestDTO& r) {
//     v({"user_accounts", "UserAccounts"}, r.UserAccounts);  // JSON name, record field name
//     v("note", r.note, json::kOmitEmpty);   // JSON only; left out when empty (writing only)
//     v.Embed(r.head);                       // embedded record: its members join this object
//   }
//
// The record field name (the second name) is what XML and form bodies use (pkg/constants/xml.h,
// form.h); a member without one is bound from JSON only.
//
// Optionally `static constexpr std::string_view kJsonTypeName = "entity.UserAccountsRequestDTO";`
// names the record in type errors. A type with its own form supplies
// `std::string MarshalJSON() const` (valid JSON text, written re-indented as needed).
// Leaf types: bool, integers, floating point, std::string, std::optional<T>, std::shared_ptr<T>,
// std::vector<T>, std::map<std::string, T>, std::unordered_map<std::string, T>,
// nlohmann::json / nlohmann::ordered_json, RawMessage.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "pkg/base/error.h"

namespace portix::constants::json {

// A pre-encoded JSON fragment: written as is when valid JSON, as null otherwise; read as the
// raw text of the value.
struct RawMessage {
  std::string text;
};

inline constexpr int kOmitEmpty = 1;

// The names of one record member: `json`, its member name in JSON, and `field`, the record's own
// field name as the model writes it ("UserAccounts"), empty when the member is bound from JSON
// only.
struct Name {
  constexpr Name(const char* json_name) : json(json_name) {}
  constexpr Name(std::string_view json_name) : json(json_name) {}
  constexpr Name(std::string_view json_name, std::string_view field_name)
      : json(json_name), field(field_name) {}
  std::string_view json;
  std::string_view field;
};

// Appends JSON text to a string, compact or indented ("  " per level when indent is 2).
class Writer {
 public:
  explicit Writer(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  void Null() {
    BeforeValue();
    out_.append("null");
  }
  void Bool(bool b) {
    BeforeValue();
    out_.append(b ? "true" : "false");
  }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void String(std::string_view s) {
    BeforeValue();
    AppendQuoted(out_, s);
  }
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();
  // Writes an nlohmann value (object members in the value's own order).
  template <class J>
  void Value(const J& j);
  // Writes parsed JSON text; false (nothing written) when it is not valid JSON.
  bool Raw(std::string_view text);
  // Writes a number literal as it is (it must be valid JSON number text).
  void Number(std::string_view literal) {
    BeforeValue();
    out_.append(literal);
  }

  // `s` as a quoted JSON string with the escaping rules above.
  static void AppendQuoted(std::string& out, std::string_view s);

 private:
  void BeforeValue();
  void NewLine(size_t depth);

  std::string& out_;
  int indent_;
  // One entry per open container: number of elements written so far.
  std::vector<size_t> counts_;
  bool after_key_ = false;
};

// The error of input that is not JSON: the number of bytes read, the offending one included
// (the input's length when it ended too soon), and a description.
struct SyntaxError {
  size_t offset = 0;
  std::string description;
  friend bool operator==(const SyntaxError&, const SyntaxError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const SyntaxError& e) {
    return os << e.offset << "/" << e.description;
  }
};

// A JSON value that does not fit its destination.
struct TypeError {
  std::string expected;  // destination type ("string", "int64", "[]string")
  std::string got;       // JSON kind ("number", "string", "array", "object", "bool", "number 1e99")
  std::string field;     // member path, dot-separated ("orgs.name")
  // Byte offset just after the value; for an array or object just after its opening bracket.
  size_t offset = 0;
  friend bool operator==(const TypeError&, const TypeError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const TypeError& e) {
    return os << e.expected << "/" << e.got << "/" << e.field << "/" << e.offset;
  }
};

// ---- encoding ----

template <class T>
void Encode(Writer& w, const T& value);

namespace detail {

template <class T>
concept HasMarshal = requires(const T& t) {
  { t.MarshalJSON() } -> std::convertible_to<std::string>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsUniquePtr : std::false_type {};
template <class T>
struct IsUniquePtr<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct IsUnorderedMap : std::false_type {};
template <class V, class H, class E, class A>
struct IsUnorderedMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};
template <class T>
struct IsNlohmann : std::false_type {};
template <>
struct IsNlohmann<nlohmann::json> : std::true_type {};
template <>
struct IsNlohmann<nlohmann::ordered_json> : std::true_type {};

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value ||
                       IsUnorderedMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value || IsUniquePtr<T>::value) {
    return !v;
  } else {
    return false;
  }
}

// Visitor that writes a record's members.
class FieldWriter {
 public:
  explicit FieldWriter(Writer& w) : w_(w) {}
  template <class T>
  void operator()(Name name, T& member, int flags = 0) {
    if ((flags & kOmitEmpty) && IsEmptyValue(member)) return;
    w_.Key(name.json);
    Encode(w_, static_cast<const T&>(member));
  }
  template <class T>
  void Embed(T& record) {
    JsonFields(*this, record);
  }

 private:
  Writer& w_;
};

}  // namespace detail

template <class J>
void Writer::Value(const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      Null();
      break;
    case nlohmann::json::value_t::boolean:
      Bool(j.template get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      Int(j.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      Uint(j.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      Double(j.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      String(j.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array:
      BeginArray();
      for (const auto& e : j) Value(e);
      EndArray();
      break;
    case nlohmann::json::value_t::object:
      BeginObject();
      for (auto it = j.begin(); it != j.end(); ++it) {
        Key(it.key());
        Value(it.value());
      }
      EndObject();
      break;
    case nlohmann::json::value_t::binary:
      Null();
      break;
  }
}

template <class T>
void Encode(Writer& w, const T& value) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    w.Bool(value);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    w.Int(static_cast<int64_t>(value));
  } else if constexpr (std::is_integral_v<D>) {
    w.Uint(static_cast<uint64_t>(value));
  } else if constexpr (std::is_enum_v<D>) {
    w.Int(static_cast<int64_t>(value));
  } else if constexpr (std::is_floating_point_v<D>) {
    w.Double(static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    w.String(std::string_view(value));
  } else if constexpr (std::is_same_v<D, RawMessage>) {
    if (!w.Raw(value.text)) w.Null();
  } else if constexpr (detail::IsNlohmann<D>::value) {
    w.Value(value);
  } else if constexpr (detail::HasMarshal<D>) {
    if (!w.Raw(value.MarshalJSON())) w.Null();
  } else if constexpr (detail::IsOptional<D>::value || detail::IsSharedPtr<D>::value ||
                       detail::IsUniquePtr<D>::value) {
    if (value) {
      Encode(w, *value);
    } else {
      w.Null();
    }
  } else if constexpr (detail::IsVector<D>::value) {
    w.BeginArray();
    for (const auto& e : value) Encode(w, e);
    w.EndArray();
  } else if constexpr (detail::IsMap<D>::value) {
    w.BeginObject();
    for (const auto& [k, v] : value) {
      w.Key(k);
      Encode(w, v);
    }
    w.EndObject();
  } else if constexpr (detail::IsUnorderedMap<D>::value) {
    std::vector<const typename D::value_type*> sorted;
    sorted.reserve(value.size());
    for (const auto& kv : value) sorted.push_back(&kv);
    std::sort(sorted.begin(), sorted.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    w.BeginObject();
    for (const auto* kv : sorted) {
      w.Key(kv->first);
      Encode(w, kv->second);
    }
    w.EndObject();
  } else {
    // A record: members in declared order. The visitor only reads them.
    detail::FieldWriter fw(w);
    w.BeginObject();
    JsonFields(fw, const_cast<D&>(value));
    w.EndObject();
  }
}

// The compact JSON text of `value`, followed by nothing.
template <class T>
std::string Marshal(const T& value) {
  std::string out;
  Writer w(out);
  Encode(w, value);
  return out;
}

// ---- decoding ----

namespace detail {

// A pull scanner over JSON text, shared by the typed decoders below. It never builds a value
// of its own: callers read the scalars they want and skip the rest. After the first syntax
// error every call fails at once; type errors are kept (the first one) while reading goes on,
// like the standard form does.
class Reader {
 public:
  // Deeper nesting is a syntax error ("exceeded max depth").
  static constexpr size_t kMaxDepth = 10000;

  // `replace_invalid`: strings read with ReadString turn each invalid UTF-8 byte into U+FFFD
  // (otherwise the bytes are kept as they are).
  explicit Reader(std::string_view in, bool replace_invalid = true)
      : in_(in), replace_(replace_invalid) {}

  bool failed() const { return static_cast<bool>(syntax_); }
  // Bytes consumed so far.
  size_t offset() const { return pos_; }
  std::string_view input() const { return in_; }
  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }

  // Skips white space and returns the first byte of the next value ('{', '[', '"', 't', 'f',
  // 'n', '-' or a digit) without consuming it; 0 after a syntax error.
  char PeekValue();
  // Reads the literal announced by PeekValue: true, false (value set) or null.
  bool ReadLiteral(bool& value);
  // Reads a number; `literal` views its text in the input.
  bool ReadNumber(std::string_view& literal);
  // Reads a string into `out` (replacing its content).
  bool ReadString(std::string& out);
  // Skips one whole value, validating it, without recursion and without allocating.
  bool SkipValue() { return Walk(nullptr); }
  // Writes one whole value to `w` (strings re-escaped, numbers as written).
  bool CopyValue(Writer& w) { return Walk(&w); }

  // Containers. Open* consumes the bracket that PeekValue announced. Next* reports whether an
  // element or member follows (consuming the separator, and for members the name and the
  // colon: `key` is valid until the next call on this reader) or the container ended (consuming
  // the closing bracket). `first` starts true for each container.
  bool OpenArray() { return Open(); }
  bool NextElement(bool& first);
  bool OpenObject() { return Open(); }
  bool NextMember(bool& first, std::string_view& key);

  // The value announced by PeekValue (first byte `c`) does not fit a destination of type
  // `expected()`: keeps the first such error and skips the value.
  void Mismatch(char c, std::string (*expected)());
  // A number that does not fit its destination (read already: `literal`).
  void MismatchNumber(std::string_view literal, std::string (*expected)());

  // Member path of the value being read, for type errors ("orgs.name").
  std::vector<std::string_view> path;

  // The syntax error, else the first type error, else none.
  Error TakeError();

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  bool Fail(std::string_view context);
  bool FailAt(size_t offset, std::string description);
  bool Expect(char c, std::string_view context);
  bool Open();
  bool Literal(std::string_view word);
  bool Digits(std::string_view context);
  bool SkipString();
  bool ReadKey(std::string_view& key);
  bool Escape(std::string* out);
  bool Hex4(uint32_t& v);
  void KeepTypeError(std::string_view got, size_t offset, std::string (*expected)());
  bool Walk(Writer* w);

  std::string_view in_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  bool replace_;
  std::string key_;  // a member name that needed decoding
  Error syntax_;
  Error type_error_;
};

std::string JoinPath(const std::vector<std::string_view>& path);

template <class T>
std::string TypeName();

template <class T>
void ReadInto(Reader& r, T& dst);

// True when `a` and `b` are equal under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b) noexcept;

// For a decimal number too far from zero or too close to it for a double (as std::from_chars
// reports both): true when it is below one in magnitude, an underflow rather than an overflow.
bool BelowOne(std::string_view number) noexcept;

// Visitor that finds the record member a JSON member name stands for and reads the value into
// it: first among the exact names, then among the folded ones.
class MemberReader {
 public:
  MemberReader(Reader& r, std::string_view key, bool fold) : r_(r), key_(key), fold_(fold) {}
  template <class T>
  void operator()(Name name, T& member, int /*flags*/ = 0) {
    if (found_) return;
    if (fold_ ? !EqualFold(key_, name.json) : key_ != name.json) return;
    found_ = true;
    r_.path.push_back(name.json);
    ReadInto(r_, member);
    r_.path.pop_back();
  }
  template <class T>
  void Embed(T& record) {
    JsonFields(*this, record);
  }
  bool found() const { return found_; }

 private:
  Reader& r_;
  std::string_view key_;  // stale once found_: the value's reading may reuse its storage
  bool fold_;
  bool found_ = false;
};

template <class T>
bool ParseNumber(std::string_view text, T& out) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    if (p != last) return false;
    if (ec == std::errc::result_out_of_range && BelowOne(text)) {
      // Too close to zero to hold: zero of its sign, as the standard JSON form reads it. Only a
      // number too large to hold is an error.
      d = text.front() == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc()) {
      return false;
    }
    if constexpr (std::is_same_v<T, float>) {
      if (d > std::numeric_limits<float>::max() || d < -std::numeric_limits<float>::max()) {
        return false;
      }
    }
    out = static_cast<T>(d);
    return true;
  } else {
    auto [p, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && p == last;
  }
}

template <class T>
void ReadInto(Reader& r, T& dst) {
  using D = std::remove_cvref_t<T>;
  const char c = r.PeekValue();
  if (c == 0) return;
  if constexpr (std::is_same_v<D, RawMessage>) {
    const size_t begin = r.offset();
    if (r.SkipValue()) dst.text.assign(r.input().substr(begin, r.offset() - begin));
  } else if constexpr (IsNlohmann<D>::value) {
    std::string text;
    Writer w(text);
    if (r.CopyValue(w)) dst = D::parse(text, nullptr, false);
  } else if constexpr (IsOptional<D>::value || IsSharedPtr<D>::value || IsUniquePtr<D>::value) {
    if (c == 'n') {
      bool unused = false;
      if (r.ReadLiteral(unused)) dst.reset();
      return;
    }
    if (!dst) {
      if constexpr (IsOptional<D>::value) {
        dst.emplace();
      } else {
        dst.reset(new typename D::element_type());
      }
    }
    ReadInto(r, *dst);
  } else if (c == 'n') {
    // null leaves everything else untouched, except lists and maps, which it empties.
    bool unused = false;
    if (!r.ReadLiteral(unused)) return;
    if constexpr (IsVector<D>::value || IsMap<D>::value || IsUnorderedMap<D>::value) dst.clear();
  } else if constexpr (std::is_same_v<D, bool>) {
    if (c != 't' && c != 'f') return r.Mismatch(c, &TypeName<D>);
    bool v = false;
    if (r.ReadLiteral(v)) dst = v;
  } else if constexpr (std::is_arithmetic_v<D> || std::is_enum_v<D>) {
    if (c != '-' && (c < '0' || c > '9')) return r.Mismatch(c, &TypeName<D>);
    std::string_view literal;
    if (!r.ReadNumber(literal)) return;
    if constexpr (std::is_enum_v<D>) {
      std::underlying_type_t<D> raw{};
      if (!ParseNumber(literal, raw)) return r.MismatchNumber(literal, &TypeName<D>);
      dst = static_cast<D>(raw);
    } else {
      if (!ParseNumber(literal, dst)) r.MismatchNumber(literal, &TypeName<D>);
    }
  } else if constexpr (std::is_same_v<D, std::string>) {
    if (c != '"') return r.Mismatch(c, &TypeName<D>);
    r.ReadString(dst);
  } else if constexpr (IsVector<D>::value) {
    if (c != '[') return r.Mismatch(c, &TypeName<D>);
    if (!r.OpenArray()) return;
    dst.clear();
    bool first = true;
    while (r.NextElement(first)) {
      ReadInto(r, dst.emplace_back());
      if (r.failed()) return;
    }
  } else if constexpr (IsMap<D>::value || IsUnorderedMap<D>::value) {
    if (c != '{') return r.Mismatch(c, &TypeName<D>);
    if (!r.OpenObject()) return;
    bool first = true;
    std::string_view key;
    while (r.NextMember(first, key)) {
      std::string k(key);
      typename D::mapped_type value{};
      r.path.push_back(k);
      ReadInto(r, value);
      r.path.pop_back();
      if (r.failed()) return;
      dst.insert_or_assign(std::move(k), std::move(value));
    }
  } else {
    if (c != '{') return r.Mismatch(c, &TypeName<D>);
    if (!r.OpenObject()) return;
    bool first = true;
    std::string_view key;
    while (r.NextMember(first, key)) {
      MemberReader exact(r, key, false);
      JsonFields(exact, dst);
      if (!exact.found()) {
        MemberReader folded(r, key, true);
        JsonFields(folded, dst);
        if (!folded.found()) r.SkipValue();
      }
      if (r.failed()) return;
    }
  }
}

template <class T>
std::string TypeName() {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<D, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<D, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<D>) {
    return "float64";
  } else if constexpr (std::is_integral_v<D>) {
    return fmt::format("{}int{}", std::is_signed_v<D> ? "" : "u", sizeof(D) * 8);
  } else if constexpr (std::is_enum_v<D>) {
    return TypeName<std::underlying_type_t<D>>();
  } else if constexpr (IsVector<D>::value) {
    return "[]" + TypeName<typename D::value_type>();
  } else if constexpr (IsMap<D>::value || IsUnorderedMap<D>::value) {
    return "map[string]" + TypeName<typename D::mapped_type>();
  } else if constexpr (IsOptional<D>::value || IsSharedPtr<D>::value || IsUniquePtr<D>::value) {
    return "*" + TypeName<std::remove_cvref_t<decltype(*std::declval<D&>())>>();
  } else if constexpr (requires { D::kJsonTypeName; }) {
    return std::string(D::kJsonTypeName);
  } else {
    return "struct";
  }
}

}  // namespace detail

// Decodes the first JSON value of `input` into `dst`; what follows it is not read. Returns a
// SyntaxError (typed) when that value is not JSON, else the first TypeError (typed) when a value
// does not fit its destination; members after a type error are still filled, like the standard
// form does. After a syntax error `dst` may be partly filled.
template <class T>
Error Unmarshal(std::string_view input, T& dst) {
  detail::Reader r(input);
  detail::ReadInto(r, dst);
  return r.TakeError();
}

}  // namespace portix::constants::json
