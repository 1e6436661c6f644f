#pragma once

// Generic list mappers.

#include <fmt/format.h>

#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace portix::framework::slices {

// The elements of `in` converted by `convert`, in order. `convert` is not called for an empty
// list.
template <class A, class F, class B = std::decay_t<std::invoke_result_t<F&, const A&>>>
std::vector<B> Into(const std::vector<A>& in, F&& convert) {
  std::vector<B> out;
  out.reserve(in.size());
  for (const A& a : in) out.push_back(std::invoke(convert, a));
  return out;
}

// Converts the elements of `in` in order with a conversion that returns Result<B>. The first
// failure stops the conversion: the elements converted so far are returned with the error
// "convert <element> failed: <cause>" wrapping the conversion's error.
template <class A, class F,
          class B = typename std::decay_t<std::invoke_result_t<F&, const A&>>::value_type>
std::pair<std::vector<B>, Error> IntoWithErr(const std::vector<A>& in, F&& convert) {
  std::vector<B> out;
  out.reserve(in.size());
  for (const A& a : in) {
    Result<B> b = std::invoke(convert, a);
    if (!b) return {std::move(out), Errorf("convert {} failed: {}", a, b.error())};
    out.push_back(std::move(*b));
  }
  return {std::move(out), Error()};
}

}  // namespace portix::framework::slices
