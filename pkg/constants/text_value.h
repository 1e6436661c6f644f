#pragma once

// Scalar record members from their text form, as XML elements and form fields carry them.

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "pkg/constants/json.h"

namespace portix::constants::text_value {

// True for the member types that a text binds: text, bool, numbers and enumerations.
template <class D>
inline constexpr bool kIsScalar =
    std::is_same_v<D, std::string> || std::is_arithmetic_v<D> || std::is_enum_v<D>;

// Sets `dst` from `text`; an empty text is the zero value of a number or bool. Numbers are
// decimal with an optional sign; a bool is one of 1 t T TRUE true True 0 f F FALSE false False.
// Returns the reason when the text is no value of that type ("not an integer", "not an unsigned
// integer", "not a number", "not a boolean", "out of range"), else an empty text.
template <class D>
std::string_view Set(std::string_view text, D& dst) {
  if constexpr (std::is_same_v<D, std::string>) {
    dst.assign(text);
    return {};
  } else if constexpr (std::is_same_v<D, bool>) {
    if (text.empty() || text == "0" || text == "f" || text == "F" || text == "FALSE" ||
        text == "false" || text == "False") {
      dst = false;
    } else if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
               text == "True") {
      dst = true;
    } else {
      return "not a boolean";
    }
    return {};
  } else if constexpr (std::is_enum_v<D>) {
    std::underlying_type_t<D> raw{};
    std::string_view why = Set(text, raw);
    if (why.empty()) dst = static_cast<D>(raw);
    return why;
  } else {
    if (text.empty()) {
      dst = D{};
      return {};
    }
    constexpr std::string_view kNotThisType = std::is_floating_point_v<D> ? "not a number"
                                              : std::is_signed_v<D>       ? "not an integer"
                                                                    : "not an unsigned integer";
    if (text.front() == '+' && (std::is_signed_v<D> || std::is_floating_point_v<D>)) {
      text.remove_prefix(1);
      if (text.empty() || text.front() == '-') return kNotThisType;
    }
    D value{};
    if (!json::detail::ParseNumber(text, value)) {
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      return ec == std::errc::result_out_of_range && p == text.data() + text.size() ? "out of range"
                                                                                    : kNotThisType;
    }
    dst = value;
    return {};
  }
}

}  // namespace portix::constants::text_value
