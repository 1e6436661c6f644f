#pragma once

#include <fmt/format.h>

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "pkg/base/error.h"
#include "pkg/base/timefmt.h"

namespace portix::framework::database {

// One argument bound to a "?" marker of a statement. Values are always bound, never spliced into
// the statement text. A zero time point (SystemTime{}) and an empty optional bind as NULL.
class Value {
 public:
  using Storage =
      std::variant<std::monostate, int64_t, uint64_t, double, bool, std::string, SystemTime>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I v) {
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<int64_t>(v);
    } else {
      v_ = static_cast<uint64_t>(v);
    }
  }
  template <class E>
  requires std::is_enum_v<E> Value(E v) : Value(static_cast<std::underlying_type_t<E>>(v)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(SystemTime v) {
    if (v != SystemTime{}) v_ = v;
  }
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  bool is_null() const noexcept { return std::holds_alternative<std::monostate>(v_); }
  const Storage& storage() const noexcept { return v_; }

 private:
  Storage v_;
};

// A local date and time as the server sends it (all zero for a zero date).
struct DateTimeParts {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int micros = 0;
};

// One column of the current row as the driver delivered it: NULL, a text, a whole number, a
// floating-point number or a date and time. Texts are views into the driver's buffers.
class Cell {
 public:
  enum class Kind : uint8_t { kNull, kText, kInt, kUint, kDouble, kTime };

  Cell() = default;
  Cell(std::nullopt_t) {}
  Cell(std::string_view text) : kind_(Kind::kText), text_(text) {}
  Cell(const char* text) : Cell(std::string_view(text)) {}
  static Cell Int(int64_t v) {
    Cell c;
    c.kind_ = Kind::kInt;
    c.i_ = v;
    return c;
  }
  static Cell Uint(uint64_t v) {
    Cell c;
    c.kind_ = Kind::kUint;
    c.u_ = v;
    return c;
  }
  static Cell Double(double v) {
    Cell c;
    c.kind_ = Kind::kDouble;
    c.d_ = v;
    return c;
  }
  static Cell Time(const DateTimeParts& t) {
    Cell c;
    c.kind_ = Kind::kTime;
    c.t_ = t;
    return c;
  }

  Kind kind() const noexcept { return kind_; }
  explicit operator bool() const noexcept { return kind_ != Kind::kNull; }
  std::string_view text() const noexcept { return text_; }
  int64_t int_value() const noexcept { return i_; }
  uint64_t uint_value() const noexcept { return u_; }
  double double_value() const noexcept { return d_; }
  const DateTimeParts& time_value() const noexcept { return t_; }

 private:
  Kind kind_ = Kind::kNull;
  std::string_view text_;
  union {
    int64_t i_ = 0;
    uint64_t u_;
    double d_;
  };
  DateTimeParts t_;
};

// Parses a date-time text of the forms "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" and
// "YYYY-MM-DD HH:MM:SS.ffffff" as local time. A zero date ("0000-00-00 ...") reads as the zero
// time point SystemTime{}.
Result<SystemTime> ParseDateTime(std::string_view text);
// The time point of a local date and time; a zero date gives SystemTime{}.
SystemTime DateTimeToTime(const DateTimeParts& t);
// "YYYY-MM-DD HH:MM:SS" with ".ffffff" when there are microseconds.
std::string FormatDateTimeParts(const DateTimeParts& t);

// Formats a time point as local "YYYY-MM-DD HH:MM:SS.ffffff".
std::string FormatDateTime(SystemTime t);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using type = T;
};

// The failures of reading a cell into a field. `field` names the field's kind with its article
// ("an integer field"), `value` the kind of value a text failed to be ("an integer").
Error NullInto(std::string_view field);
Error BadValue(std::string_view text, std::string_view value);
// `number` as it is shown: a text quoted, a number plain.
Error OutOfRange(std::string_view number, int bits, bool is_signed);
Error Unconvertible(const Cell& cell, std::string_view field);

template <class T>
constexpr std::string_view FieldName() {
  if constexpr (std::same_as<T, std::string>) {
    return "a text field";
  } else if constexpr (std::same_as<T, SystemTime>) {
    return "a date and time field";
  } else if constexpr (std::same_as<T, bool>) {
    return "a boolean field";
  } else if constexpr (std::floating_point<T>) {
    return "a floating-point field";
  } else if constexpr (std::is_enum_v<T>) {
    return FieldName<std::underlying_type_t<T>>();
  } else if constexpr (std::is_signed_v<T>) {
    return "an integer field";
  } else {
    return "an unsigned integer field";
  }
}

template <std::integral T>
Error IntegerOutOfRange(std::string_view number) {
  return OutOfRange(number, static_cast<int>(sizeof(T) * 8), std::is_signed_v<T>);
}

template <class T>
Error ParseInto(const Cell& cell, T& out) {
  using Kind = Cell::Kind;
  const Kind kind = cell.kind();
  if constexpr (std::same_as<T, std::string>) {
    switch (kind) {
      case Kind::kText:
        out.assign(cell.text().data(), cell.text().size());
        return {};
      case Kind::kInt:
        out = std::to_string(cell.int_value());
        return {};
      case Kind::kUint:
        out = std::to_string(cell.uint_value());
        return {};
      case Kind::kDouble:
        out = fmt::format("{}", cell.double_value());
        return {};
      case Kind::kTime:
        out = FormatDateTimeParts(cell.time_value());
        return {};
      default:
        return Unconvertible(cell, FieldName<T>());
    }
  } else if constexpr (std::same_as<T, bool>) {
    if (kind == Kind::kInt) {
      out = cell.int_value() != 0;
      return {};
    }
    if (kind == Kind::kUint) {
      out = cell.uint_value() != 0;
      return {};
    }
    if (kind != Kind::kText) return Unconvertible(cell, FieldName<T>());
    const std::string_view text = cell.text();
    if (text == "1" || text == "true" || text == "TRUE") {
      out = true;
    } else if (text == "0" || text == "false" || text == "FALSE") {
      out = false;
    } else {
      int64_t n = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec != std::errc() || p != text.data() + text.size()) return BadValue(text, "a boolean");
      out = n != 0;
    }
    return {};
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> n{};
    PORTIX_RETURN_IF_ERROR(ParseInto(cell, n));
    out = static_cast<T>(n);
    return {};
  } else if constexpr (std::integral<T>) {
    if (kind == Kind::kInt || kind == Kind::kUint) {
      const bool fits = kind == Kind::kInt ? std::in_range<T>(cell.int_value())
                                           : std::in_range<T>(cell.uint_value());
      if (!fits) {
        return IntegerOutOfRange<T>(kind == Kind::kInt ? std::to_string(cell.int_value())
                                                       : std::to_string(cell.uint_value()));
      }
      out =
          kind == Kind::kInt ? static_cast<T>(cell.int_value()) : static_cast<T>(cell.uint_value());
      return {};
    }
    if (kind != Kind::kText) return Unconvertible(cell, FieldName<T>());
    const std::string_view text = cell.text();
    T n{};
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc::result_out_of_range && p == text.data() + text.size()) {
      return IntegerOutOfRange<T>(fmt::format("{:?}", text));
    }
    if (ec != std::errc() || p != text.data() + text.size()) {
      return BadValue(text, std::is_signed_v<T> ? "an integer" : "an unsigned integer");
    }
    out = n;
    return {};
  } else if constexpr (std::floating_point<T>) {
    switch (kind) {
      case Kind::kInt:
        out = static_cast<T>(cell.int_value());
        return {};
      case Kind::kUint:
        out = static_cast<T>(cell.uint_value());
        return {};
      case Kind::kDouble:
        out = static_cast<T>(cell.double_value());
        return {};
      case Kind::kText: {
        const std::string_view text = cell.text();
        T n{};
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec != std::errc() || p != text.data() + text.size()) {
          return BadValue(text, "a floating-point number");
        }
        out = n;
        return {};
      }
      default:
        return Unconvertible(cell, FieldName<T>());
    }
  } else if constexpr (std::same_as<T, SystemTime>) {
    if (kind == Kind::kTime) {
      out = DateTimeToTime(cell.time_value());
      return {};
    }
    if (kind != Kind::kText) return Unconvertible(cell, FieldName<T>());
    Result<SystemTime> t = ParseDateTime(cell.text());
    if (!t) return t.error();
    out = *t;
    return {};
  } else {
    static_assert(sizeof(T) == 0, "unsupported scan destination type");
  }
}

template <class T>
Error Assign(void* dest, const Cell& cell) {
  T& out = *static_cast<T*>(dest);
  if constexpr (IsOptional<T>::value) {
    using Inner = typename IsOptional<T>::type;
    if (!cell) {
      out.reset();
      return {};
    }
    Inner v{};
    PORTIX_RETURN_IF_ERROR(ParseInto(cell, v));
    out = std::move(v);
    return {};
  } else {
    if (!cell) return NullInto(FieldName<T>());
    return ParseInto(cell, out);
  }
}

}  // namespace detail

// Where one column of a row goes: a pointer to a field of a row record. Plain fields (text,
// integers, enumerations, booleans, floating point, time points) refuse NULL; std::optional
// fields take NULL as an empty optional.
class Dest {
 public:
  template <class T>
  Dest(T* field) : ptr_(field), assign_(&detail::Assign<T>) {}

  Error Assign(const Cell& cell) const { return assign_(ptr_, cell); }

 private:
  void* ptr_;
  Error (*assign_)(void*, const Cell&);
};

}  // namespace portix::framework::database
