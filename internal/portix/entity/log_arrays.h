#pragma once

// Borrowed views of model lists as log arrays, so encoders write lists without copying them, and
// the excerpt form of texts that may come from a request.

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

// Each item by its excerpt (the lists hold ids and keys a request may have given).
struct StringArrayView {
  const std::vector<std::string>& values;
  Error MarshalLogArray(logger::ArrayEncoder& enc) const {
    std::string room;
    for (const std::string& v : values) enc.AppendString(ExcerptView(v, room));
    return {};
  }
};

template <class T>
struct ObjectArrayView {
  const std::vector<T>& values;
  Error MarshalLogArray(logger::ArrayEncoder& enc) const {
    for (const T& v : values) (void)enc.AppendObject(v);
    return {};
  }
};

}  // namespace portix::entity::internal
