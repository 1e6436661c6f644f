#pragma once

// Form bodies ("application/x-www-form-urlencoded" and "multipart/form-data") and their binding
// into records. A record member is filled from the fields whose name matches its record field
// name (json::Name::field, "UserAccounts") regardless of case: a scalar from the first such
// field, a list of scalars from all of them in body order. Nested records, lists of records
// and maps are not bound from forms; members the form does not name keep their value.
//
// Bodies are bound while they are read: a field whose name no member takes is checked and
// dropped before anything of it is stored, so reading costs memory only for what is bound.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/excerpt.h"
#include "pkg/constants/json.h"
#include "pkg/constants/text_value.h"

namespace portix::constants::form {

// Receives the fields of a form body in body order while the body is read.
class FieldSink {
 public:
  virtual ~FieldSink() = default;
  // Whether the field `name` is wanted. The value of a field that is not is only checked, never
  // decoded or stored.
  virtual bool Wants(std::string_view name) = 0;
  // The value of a wanted field; both views are valid during the call only.
  virtual void Take(std::string_view name, std::string_view value) = 0;
};

// Unescapes one URL-encoded name or value (of a form body or a query string) into `out`: "+" is a
// space, "%XX" a byte. Fails on a malformed escape (`invalid URL escape "%zz"`).
Error Unescape(std::string_view in, std::string& out);

// Reads a URL-encoded body into `sink`: fields separated by "&", "name=value" ("+" is a space,
// "%XX" a byte). Fails on a malformed escape (`invalid URL escape "%zz"`) or a ";" in a field,
// also in a field the sink does not want; the fields before it have been handed over.
Error ReadUrlEncoded(std::string_view body, FieldSink& sink);

// Reads a multipart body with the boundary of `content_type` into `sink`, as RFC 7578 readers
// do: a delimiter line begins its line; the line ending of the first one (CRLF or a bare LF) is
// the body's, and only that ending before a delimiter ends a part's content. A part is a field
// when the first of its Content-Disposition headers has the type "form-data" and a name; parts
// of files (a "filename" or "filename*" parameter) are not. Fails without a boundary ("no
// multipart boundary param in Content-Type"), with one longer than 70 characters ("multipart:
// boundary longer than 70 characters") or on a body that is not multipart with that boundary.
// Time is linear in the body's size.
Error ReadMultipart(std::string_view body, std::string_view content_type, FieldSink& sink);

namespace detail {

template <class T>
struct IsScalarList : std::false_type {};
template <class T, class A>
struct IsScalarList<std::vector<T, A>> : std::bool_constant<text_value::kIsScalar<T>> {};

template <class D>
constexpr bool kIsFormMember = [] {
  if constexpr (json::detail::IsOptional<D>::value) {
    return text_value::kIsScalar<typename D::value_type>;
  } else {
    return text_value::kIsScalar<D> || IsScalarList<D>::value;
  }
}();

// Calls `f(member, index, field name)` for each member of a record (embedded records included)
// that forms bind and whose field name matches `name` regardless of case; `index` numbers every
// member in declared order.
template <class F>
class MatchingMembers {
 public:
  MatchingMembers(std::string_view name, F& f) : name_(name), f_(f) {}
  template <class M>
  void operator()(json::Name name, M& member, int /*flags*/ = 0) {
    const size_t index = next_++;
    if constexpr (kIsFormMember<std::remove_cvref_t<M>>) {
      if (!name.field.empty() && json::detail::EqualFold(name_, name.field)) {
        f_(member, index, name.field);
      }
    }
  }
  template <class R>
  void Embed(R& record) {
    JsonFields(*this, record);
  }

 private:
  std::string_view name_;
  F& f_;
  size_t next_ = 0;
};

// Binds fields into the members of the record `dst` as they come. Of several values that do not
// convert, the one of the member declared first is the error (for that member, its first one).
template <class T>
class RecordBinder final : public FieldSink {
 public:
  explicit RecordBinder(T& dst) : dst_(dst) {}

  bool Wants(std::string_view name) override {
    bool wanted = false;
    auto f = [&wanted](auto&, size_t, std::string_view) { wanted = true; };
    MatchingMembers<decltype(f)> members(name, f);
    JsonFields(members, dst_);
    return wanted;
  }

  void Take(std::string_view name, std::string_view value) override {
    auto f = [this, value](auto& member, size_t index, std::string_view field) {
      Bind(member, index, field, value);
    };
    MatchingMembers<decltype(f)> members(name, f);
    JsonFields(members, dst_);
  }

  Error error() const { return error_; }

 private:
  enum class State : unsigned char { kUnset, kSet, kFailed };

  template <class M>
  void Bind(M& member, size_t index, std::string_view field, std::string_view value) {
    using D = std::remove_cvref_t<M>;
    if (states_.size() <= index) states_.resize(index + 1, State::kUnset);
    State& state = states_[index];
    if constexpr (IsScalarList<D>::value) {
      if (state == State::kFailed) return;
      if (state == State::kUnset) member.clear();
      state = State::kSet;
      Set(member.emplace_back(), index, field, value, state);
    } else {
      if (state != State::kUnset) return;  // the first field only
      state = State::kSet;
      if constexpr (json::detail::IsOptional<D>::value) {
        if (!member) member.emplace();
        Set(*member, index, field, value, state);
      } else {
        Set(member, index, field, value, state);
      }
    }
  }

  template <class D>
  void Set(D& dst, size_t index, std::string_view field, std::string_view text, State& state) {
    std::string_view why = text_value::Set(text, dst);
    if (why.empty()) return;
    state = State::kFailed;
    if (index >= error_index_) return;
    error_index_ = index;
    error_ = Errorf("cannot bind \"{}\" to field {} of type {}: {}", Excerpt(text), field,
                    json::detail::TypeName<D>(), why);
  }

  T& dst_;
  std::vector<State> states_;  // by member index
  size_t error_index_ = std::numeric_limits<size_t>::max();
  Error error_;
};

}  // namespace detail

// Reads a URL-encoded body into the record `dst`. A malformed body fails as such, else a value
// that does not convert to its member's type (of several, that of the member declared first).
template <class T>
Error BindUrlEncoded(std::string_view body, T& dst) {
  detail::RecordBinder<T> binder(dst);
  if (Error err = ReadUrlEncoded(body, binder)) return err;
  return binder.error();
}

// Reads a multipart body into the record `dst`, failing as BindUrlEncoded does.
template <class T>
Error BindMultipart(std::string_view body, std::string_view content_type, T& dst) {
  detail::RecordBinder<T> binder(dst);
  if (Error err = ReadMultipart(body, content_type, binder)) return err;
  return binder.error();
}

}  // namespace portix::constants::form
