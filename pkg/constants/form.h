#pragma once

// Form bodies ("application/x-www-form-urlencoded" and "multipart/form-data") and their binding
// into records. A record member is filled from the fields whose name matches its record field
// name (json::Name::field, "UserAccounts") regardless of case: a scalar from the first such
// field, a list of scalars from all of them in body order. Nested records, lists of records
// and maps are not bound from forms; members the form does not name keep their value.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/constants/json.h"
#include "pkg/constants/text_value.h"

namespace portix::constants::form {

// The fields of a form in body order: name and value.
using Values = std::vector<std::pair<std::string, std::string>>;

// Unescapes one URL-encoded name or value (of a form body or a query string) into `out`: "+" is a
// space, "%XX" a byte. Fails on a malformed escape (`invalid URL escape "%zz"`).
Error Unescape(std::string_view in, std::string& out);

// Parses a URL-encoded body: fields separated by "&", "name=value" ("+" is a space, "%XX" a
// byte). Fails on a malformed escape (`invalid URL escape "%zz"`) or a ";" in a field.
Result<Values> ParseUrlEncoded(std::string_view body);

// Parses a multipart body with the boundary of `content_type`. Parts named in their
// Content-Disposition become fields; file parts (with a filename) and unnamed parts are left
// out. Fails without a boundary ("no multipart boundary param in Content-Type"), with one longer
// than 70 characters ("multipart: boundary longer than 70 characters") or on a body that is not
// multipart with that boundary. Time is linear in the body's size.
Result<Values> ParseMultipart(std::string_view body, std::string_view content_type);

namespace detail {

template <class T>
struct IsScalarList : std::false_type {};
template <class T, class A>
struct IsScalarList<std::vector<T, A>> : std::bool_constant<text_value::kIsScalar<T>> {};

class FieldBinder {
 public:
  explicit FieldBinder(const Values& values) : values_(values) {}

  template <class M>
  void operator()(json::Name name, M& member, int /*flags*/ = 0) {
    using D = std::remove_cvref_t<M>;
    if (error_ || name.field.empty()) return;
    if constexpr (text_value::kIsScalar<D>) {
      for (const auto& [k, v] : values_) {
        if (json::detail::EqualFold(k, name.field)) return Set(name.field, v, member);
      }
    } else if constexpr (json::detail::IsOptional<D>::value &&
                         text_value::kIsScalar<typename D::value_type>) {
      for (const auto& [k, v] : values_) {
        if (!json::detail::EqualFold(k, name.field)) continue;
        if (!member) member.emplace();
        return Set(name.field, v, *member);
      }
    } else if constexpr (IsScalarList<D>::value) {
      bool any = false;
      for (const auto& [k, v] : values_) {
        if (!json::detail::EqualFold(k, name.field)) continue;
        if (!any) member.clear();
        any = true;
        Set(name.field, v, member.emplace_back());
        if (error_) return;
      }
    }
  }
  template <class R>
  void Embed(R& record) {
    JsonFields(*this, record);
  }
  Error error() const { return error_; }

 private:
  template <class D>
  void Set(std::string_view field, const std::string& text, D& dst) {
    std::string_view why = text_value::Set(text, dst);
    if (why.empty()) return;
    error_ = Errorf("cannot bind \"{}\" to field {} of type {}: {}", text, field,
                    json::detail::TypeName<D>(), why);
  }

  const Values& values_;
  Error error_;
};

}  // namespace detail

// Fills the members of the record `dst` from `values`. Fails on the first value that does not
// convert to its member's type.
template <class T>
Error Bind(const Values& values, T& dst) {
  detail::FieldBinder binder(values);
  JsonFields(binder, dst);
  return binder.error();
}

}  // namespace portix::constants::form
