#pragma once

// XML bodies ("application/xml", "text/xml") into records, read with libexpat in one pass. The
// root element's name is ignored; a child element named exactly like a record field name
// (json::Name::field, "UserAccounts") fills that member: a scalar from the element's own
// character data (numbers and bools without surrounding white space; an empty number is 0), a
// record from its child elements, a list by one element per item. Other elements and all
// attributes are skipped; what follows the root element is not read. A document type
// declaration of any kind is refused (a SyntaxError "document type declaration not allowed")
// before anything in it is read, so no entity is ever declared, expanded or fetched: only the
// predefined and numeric character references are read. Elements nested deeper than the JSON
// reader allows (10,000 levels) are refused (a SyntaxError "exceeded max depth") at the element
// that passes the limit, before anything after it is read.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/base/error.h"
#include "pkg/base/excerpt.h"
#include "pkg/constants/json.h"
#include "pkg/constants/text_value.h"

namespace portix::constants::xml {

// Input that is not well-formed XML: the line of the error and the parser's description.
struct SyntaxError {
  int64_t line = 0;
  std::string description;
  friend bool operator==(const SyntaxError&, const SyntaxError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const SyntaxError& e) {
    return os << e.line << "/" << e.description;
  }
};

namespace detail {

struct Frame;
// Sets `out` to the frame of the child element `name` of the element read into `dst`; false
// when no member has that name.
using ChildFn = bool (*)(void* dst, std::string_view name, Frame& out);
// Sets `dst` from the character data of its element.
using TextFn = Error (*)(void* dst, std::string_view text, std::string_view field);

// What one open element is read into: a record (child) or a scalar (text).
struct Frame {
  void* dst = nullptr;
  ChildFn child = nullptr;
  TextFn text = nullptr;
  std::string_view field;
};

// Parses `body` with `root` as the frame of its root element.
Error Parse(std::string_view body, const Frame& root);

std::string_view TrimSpace(std::string_view s);

template <class M>
bool MemberFrame(M& member, std::string_view field, Frame& out);

class ChildFinder {
 public:
  ChildFinder(std::string_view name, Frame& out) : name_(name), out_(out) {}
  template <class M>
  void operator()(json::Name name, M& member, int /*flags*/ = 0) {
    if (found_ || name.field.empty() || name.field != name_) return;
    found_ = MemberFrame(member, name.field, out_);
  }
  template <class R>
  void Embed(R& record) {
    JsonFields(*this, record);
  }
  bool found() const { return found_; }

 private:
  std::string_view name_;
  Frame& out_;
  bool found_ = false;
};

template <class R>
bool RecordChild(void* dst, std::string_view name, Frame& out) {
  ChildFinder finder(name, out);
  JsonFields(finder, *static_cast<R*>(dst));
  return finder.found();
}

template <class D>
Error SetText(void* dst, std::string_view text, std::string_view field) {
  if constexpr (!std::is_same_v<D, std::string>) text = TrimSpace(text);
  std::string_view why = text_value::Set(text, *static_cast<D*>(dst));
  if (why.empty()) return {};
  return Errorf("cannot bind \"{}\" to field {} of type {}: {}", Excerpt(text), field,
                json::detail::TypeName<D>(), why);
}

// Whether an element can be read into a D at all.
template <class D>
constexpr bool Bindable() {
  if constexpr (text_value::kIsScalar<D>) {
    return true;
  } else if constexpr (json::detail::IsOptional<D>::value || json::detail::IsSharedPtr<D>::value ||
                       json::detail::IsUniquePtr<D>::value) {
    return Bindable<std::remove_cvref_t<decltype(*std::declval<D&>())>>();
  } else if constexpr (json::detail::IsVector<D>::value) {
    return Bindable<typename D::value_type>();
  } else if constexpr (json::detail::IsMap<D>::value || json::detail::IsUnorderedMap<D>::value ||
                       json::detail::IsNlohmann<D>::value || std::is_same_v<D, json::RawMessage>) {
    return false;
  } else {
    return std::is_class_v<D>;
  }
}

template <class M>
bool MemberFrame(M& member, std::string_view field, Frame& out) {
  using D = std::remove_cvref_t<M>;
  if constexpr (!Bindable<D>()) {
    return false;
  } else if constexpr (text_value::kIsScalar<D>) {
    out = Frame{&member, nullptr, &SetText<D>, field};
    return true;
  } else if constexpr (json::detail::IsOptional<D>::value) {
    if (!member) member.emplace();
    return MemberFrame(*member, field, out);
  } else if constexpr (json::detail::IsSharedPtr<D>::value || json::detail::IsUniquePtr<D>::value) {
    if (!member) member.reset(new typename D::element_type());
    return MemberFrame(*member, field, out);
  } else if constexpr (json::detail::IsVector<D>::value) {
    return MemberFrame(member.emplace_back(), field, out);
  } else {
    out = Frame{&member, &RecordChild<D>, nullptr, field};
    return true;
  }
}

}  // namespace detail

// Reads the root element of `body` into `dst`. Fails with a SyntaxError (typed) on input that
// is not well-formed up to the root element's end, holds a document type declaration or nests
// too deep, or with the first value that does not convert to its member's type.
template <class T>
Error Unmarshal(std::string_view body, T& dst) {
  detail::Frame root;
  if (!detail::MemberFrame(dst, "", root)) root = detail::Frame{};
  return detail::Parse(body, root);
}

}  // namespace portix::constants::xml
