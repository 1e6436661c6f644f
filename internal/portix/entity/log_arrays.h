#pragma once

// Borrowed views of model lists as log arrays, so encoders write lists without copying them, and
// the excerpt form of texts and lists that may come from a request.

#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/excerpt.h"
#include "pkg/logger/logger.h"

namespace portix::entity::internal {

// Adds `value` by its excerpt: a text that may come from a request never makes a line long.
inline void AddExcerpt(logger::ObjectEncoder& enc, std::string_view key, std::string_view value) {
  std::string room;
  enc.AddString(key, ExcerptView(value, room));
}

// The list by its excerpt (ExcerptList), each item by its own (the lists hold ids and keys a
// request may have given).
struct StringArrayView {
  const std::vector<std::string>& values;
  Error MarshalLogArray(logger::ArrayEncoder& enc) const {
    std::string room;
    ExcerptList(
        values, [&](const std::string& v) { enc.AppendString(ExcerptView(v, room)); },
        [&](const std::string& mark) { enc.AppendString(mark); });
    return {};
  }
};

// The list by its excerpt (ExcerptList), each item by its own encoder.
template <class T>
struct ObjectArrayView {
  const std::vector<T>& values;
  Error MarshalLogArray(logger::ArrayEncoder& enc) const {
    ExcerptList(
        values, [&](const T& v) { (void)enc.AppendObject(v); },
        [&](const std::string& mark) { enc.AppendString(mark); });
    return {};
  }
};

}  // namespace portix::entity::internal
