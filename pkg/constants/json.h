#pragma once

// The service's JSON form, both directions, with fixed settings:
//  - strings escape '<', '>', '&' as \u003c, \u003e, \u0026, U+2028/U+2029 as \u2028/\u2029,
//    and invalid UTF-8 as U+FFFD;
//  - map members are written in ascending key order, record members in their declared order;
//  - reading takes the first JSON value of the input only, ignores members a record does not
//    have and matches member names regardless of case (an exact match wins).
//
// A record takes part by an ADL function that lists its members in order, once for both
// directions:
//
//   struct UserAccountsRequestDTO { std::vector<std::string> user_accounts; };
//   template <class V> void JsonFields(V& v, UserAccountsRequestDTO& r) {
//     v("user_accounts", r.user_accounts);
//     v("note", r.note, json::kOmitEmpty);   // left out when empty (writing only)
//     v.Embed(r.head);                       // embedded record: its members join this object
//   }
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

// A parsed JSON value with the byte offset just after it (for error reports).
struct Node {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  // The string's value, or the number's literal text.
  std::string text;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
  size_t begin = 0;
  size_t end = 0;
};

// The error of input that is not JSON: byte offset read before the error and a description.
struct SyntaxError {
  size_t offset = 0;
  std::string description;
  friend bool operator==(const SyntaxError&, const SyntaxError&) = default;
};

// A JSON value that does not fit its destination.
struct TypeError {
  std::string expected;  // destination type ("string", "int64", "[]string")
  std::string got;       // JSON kind ("number", "string", "array", "object", "bool", "number 1e99")
  std::string field;     // member path, dot-separated ("orgs.name")
  size_t offset = 0;     // byte offset just after the value
  friend bool operator==(const TypeError&, const TypeError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const TypeError& e) {
    return os << e.expected << "/" << e.got << "/" << e.field << "/" << e.offset;
  }
};

// Parses the first JSON value of `input`; what follows it is not looked at. Failures carry a
// SyntaxError (text "<description>" ; offset in the payload).
Result<Node> ParseFirst(std::string_view input);

// The text of a node as compact JSON (used for RawMessage and nlohmann targets).
std::string NodeText(const Node& node);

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
  void operator()(std::string_view name, T& member, int flags = 0) {
    if ((flags & kOmitEmpty) && IsEmptyValue(member)) return;
    w_.Key(name);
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

struct DecodeState {
  std::vector<std::string_view> path;
  Error first_error;  // the first type error; decoding goes on like the standard form does
};

std::string JoinPath(const std::vector<std::string_view>& path);
std::string_view KindName(Node::Kind kind);

template <class T>
std::string TypeName();

template <class T>
void DecodeInto(const Node& node, T& dst, DecodeState& st);

// `literal`: the value did have the right kind but does not fit ("number 1e99").
inline void RecordTypeError(const Node& node, std::string expected, DecodeState& st,
                            bool literal = false) {
  if (st.first_error) return;
  std::string got(KindName(node.kind));
  if (literal) got.append(" ").append(node.text);
  TypeError te{std::move(expected), std::move(got), JoinPath(st.path), node.end};
  std::string text =
      fmt::format("json: cannot unmarshal {} into value of type {}", te.got, te.expected);
  if (!te.field.empty()) {
    text = fmt::format("json: cannot unmarshal {} into field {} of type {}", te.got, te.field,
                       te.expected);
  }
  st.first_error = Error::Typed(std::move(te), std::move(text));
}

bool EqualFold(std::string_view a, std::string_view b) noexcept;

// Visitor that fills a record's members from an object node.
class FieldReader {
 public:
  FieldReader(const Node& node, DecodeState& st) : node_(node), st_(st) {}
  template <class T>
  void operator()(std::string_view name, T& member, int /*flags*/ = 0) {
    const Node* found = nullptr;
    // Every occurrence counts, the last one wins; an exact name is preferred over a folded one.
    for (const auto& [k, v] : node_.members) {
      if (k == name) found = &v;
    }
    if (found == nullptr) {
      for (const auto& [k, v] : node_.members) {
        if (EqualFold(k, name)) found = &v;
      }
    }
    if (found == nullptr) return;
    st_.path.push_back(name);
    DecodeInto(*found, member, st_);
    st_.path.pop_back();
  }
  template <class T>
  void Embed(T& record) {
    JsonFields(*this, record);
  }

 private:
  const Node& node_;
  DecodeState& st_;
};

template <class T>
bool ParseNumber(const std::string& text, T& out) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    if (ec != std::errc() || p != last) return false;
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
void DecodeInto(const Node& node, T& dst, DecodeState& st) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, RawMessage>) {
    dst.text = NodeText(node);
    return;
  } else if constexpr (IsNlohmann<D>::value) {
    dst = D::parse(NodeText(node), nullptr, false);
    return;
  } else if constexpr (IsOptional<D>::value) {
    if (node.kind == Node::Kind::kNull) {
      dst.reset();
      return;
    }
    if (!dst) dst.emplace();
    DecodeInto(node, *dst, st);
    return;
  } else if constexpr (IsSharedPtr<D>::value || IsUniquePtr<D>::value) {
    if (node.kind == Node::Kind::kNull) {
      dst.reset();
      return;
    }
    if (!dst) dst.reset(new typename D::element_type());
    DecodeInto(node, *dst, st);
    return;
  } else {
    // null leaves everything else untouched, except lists and maps, which it empties.
    if (node.kind == Node::Kind::kNull) {
      if constexpr (IsVector<D>::value || IsMap<D>::value || IsUnorderedMap<D>::value) {
        dst.clear();
      }
      return;
    }
    if constexpr (std::is_same_v<D, bool>) {
      if (node.kind == Node::Kind::kBool) {
        dst = node.boolean;
      } else {
        RecordTypeError(node, "bool", st);
      }
    } else if constexpr (std::is_arithmetic_v<D>) {
      if (node.kind != Node::Kind::kNumber) {
        RecordTypeError(node, TypeName<D>(), st);
      } else if (!ParseNumber(node.text, dst)) {
        RecordTypeError(node, TypeName<D>(), st, true);
      }
    } else if constexpr (std::is_enum_v<D>) {
      std::underlying_type_t<D> raw{};
      if (node.kind != Node::Kind::kNumber) {
        RecordTypeError(node, TypeName<D>(), st);
      } else if (!ParseNumber(node.text, raw)) {
        RecordTypeError(node, TypeName<D>(), st, true);
      } else {
        dst = static_cast<D>(raw);
      }
    } else if constexpr (std::is_same_v<D, std::string>) {
      if (node.kind == Node::Kind::kString) {
        dst = node.text;
      } else {
        RecordTypeError(node, "string", st);
      }
    } else if constexpr (IsVector<D>::value) {
      if (node.kind != Node::Kind::kArray) {
        RecordTypeError(node, TypeName<D>(), st);
        return;
      }
      dst.clear();
      dst.resize(node.items.size());
      for (size_t i = 0; i < node.items.size(); ++i) DecodeInto(node.items[i], dst[i], st);
    } else if constexpr (IsMap<D>::value || IsUnorderedMap<D>::value) {
      if (node.kind != Node::Kind::kObject) {
        RecordTypeError(node, TypeName<D>(), st);
        return;
      }
      for (const auto& [k, v] : node.members) {
        st.path.push_back(k);
        DecodeInto(v, dst[k], st);
        st.path.pop_back();
      }
    } else {
      if (node.kind != Node::Kind::kObject) {
        RecordTypeError(node, TypeName<D>(), st);
        return;
      }
      FieldReader reader(node, st);
      JsonFields(reader, dst);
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

// Fills `dst` from a parsed value. Returns the first TypeError (typed) when a value does not fit
// its destination; members after it are still filled, like the standard form does.
template <class T>
Error Decode(const Node& node, T& dst) {
  detail::DecodeState st;
  detail::DecodeInto(node, dst, st);
  return st.first_error;
}

// Parses the first value of `input` and decodes it into `dst`.
template <class T>
Error Unmarshal(std::string_view input, T& dst) {
  Result<Node> node = ParseFirst(input);
  if (!node) return node.error();
  return Decode(*node, dst);
}

}  // namespace portix::constants::json
