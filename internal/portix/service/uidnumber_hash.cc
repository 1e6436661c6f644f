#include "internal/portix/service/uidnumber_hash.h"

#include "internal/portix/entity/err_code.h"

namespace portix::service {

Result<uint32_t> HashUidNumber(std::string_view key, uint32_t offset, uint32_t max) {
  // max + 1 must not wrap to 0, and the further folds divide by max itself.
  if (max == 0 || max == UINT32_MAX) return Fail(entity::ToError(entity::ErrCode::kBadParameter));
  uint32_t v = FnvHash32a(key) % (max + 1u);
  if (v > offset) return v;
  v += offset;
  if (v < max) return v;
  for (int i = 0; i < 10; ++i) {
    v = (v + offset) % max;
    if (v > offset) return v;
  }
  return Fail(entity::ToError(entity::ErrCode::kServerInternalError));
}

}  // namespace portix::service
