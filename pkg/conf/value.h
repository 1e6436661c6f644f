#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/timefmt.h"

namespace portix::conf {

// Text forms of configuration values, the same for defaults, file scalars, environment variables
// and flags. Each ParseValue either sets `out` or returns an error and leaves it unchanged.

// Any text.
Error ParseValue(std::string_view text, std::string& out);
// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
Error ParseValue(std::string_view text, bool& out);
// Durations with units ("1h30m", "500ms"); a number without a unit is an error (except "0").
Error ParseValue(std::string_view text, Duration& out);
// Items separated by ",", each trimmed of surrounding spaces.
Error ParseValue(std::string_view text, std::vector<std::string>& out);
// "key:value" pairs separated by ","; keys and values trimmed of surrounding spaces.
Error ParseValue(std::string_view text, std::map<std::string, std::string>& out);
Error ParseValue(std::string_view text, double& out);

// Integer literals with an optional sign and base prefix ("0x", "0o", "0b", or a leading "0" for
// octal), checked against the range of `bits` bits.
Result<int64_t> ParseSigned(std::string_view text, int bits);
Result<uint64_t> ParseUnsigned(std::string_view text, int bits);

template <std::integral T>
requires(!std::same_as<T, bool>) Error ParseValue(std::string_view text, T& out) {
  constexpr int kBits = std::numeric_limits<T>::digits + (std::is_signed_v<T> ? 1 : 0);
  if constexpr (std::is_signed_v<T>) {
    Result<int64_t> v = ParseSigned(text, kBits);
    if (!v) return v.error();
    out = static_cast<T>(*v);
  } else {
    Result<uint64_t> v = ParseUnsigned(text, kBits);
    if (!v) return v.error();
    out = static_cast<T>(*v);
  }
  return {};
}

// Splits a list text into items separated by ",", each trimmed of surrounding spaces.
std::vector<std::string_view> SplitList(std::string_view text);

// Types that bring their own text form through ADL: the logger's level, output and format.
template <class T>
concept TextValue = requires(std::string_view text, T& value) {
  { ParseText(text, value) } -> std::same_as<Error>;
};

template <TextValue T>
requires(!std::integral<T>) Error ParseValue(std::string_view text, T& out) {
  return ParseText(text, out);
}

// A single value the loader can set from text.
template <class T>
concept SingleScalar = requires(std::string_view text, T& value) {
  { ParseValue(text, value) } -> std::same_as<Error>;
};

// Lists of any other scalar type (the logger's outputs): items separated by ",", each parsed.
template <SingleScalar T>
requires(!std::same_as<T, std::string>) Error
    ParseValue(std::string_view text, std::vector<T>& out) {
  std::vector<T> items;
  for (std::string_view item : SplitList(text)) {
    T value{};
    PORTIX_RETURN_IF_ERROR(ParseValue(item, value));
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return {};
}

template <class T>
struct IsListOfScalars : std::false_type {};
template <SingleScalar T>
struct IsListOfScalars<std::vector<T>> : std::true_type {};

// A type the loader can set from text: a single value or a list of them.
template <class T>
concept Scalar = SingleScalar<T> || IsListOfScalars<T>::value;

// The type word shown in the usage listing ("string", "int", "duration", ...); empty for
// booleans, whose flags take no argument.
template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::same_as<T, std::string>)
    return "string";
  else if constexpr (std::same_as<T, bool>)
    return "";
  else if constexpr (std::same_as<T, Duration>)
    return "duration";
  else if constexpr (std::same_as<T, double>)
    return "float";
  else if constexpr (std::same_as<T, std::vector<std::string>>)
    return "strings";
  else if constexpr (std::same_as<T, std::map<std::string, std::string>>)
    return "map";
  else if constexpr (requires { typename T::value_type; })
    return "list";
  else if constexpr (std::signed_integral<T>)
    return "int";
  else if constexpr (std::unsigned_integral<T>)
    return "uint";
  else
    return "value";
}

}  // namespace portix::conf
