#pragma once

// Borrowed views of model lists as log arrays, so encoders write lists without copying them.

#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/logger/logger.h"

namespace portix::entity::internal {

struct StringArrayView {
  const std::vector<std::string>& values;
  Error MarshalLogArray(logger::ArrayEncoder& enc) const {
    for (const std::string& v : values) enc.AppendString(v);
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
