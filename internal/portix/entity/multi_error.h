#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/portix/entity/err_code.h"
#include "pkg/base/error.h"
#include "pkg/logger/logger.h"

namespace portix::entity {

// The per-item result of a batch: items recorded, items failed and one error per key.
//
// Thread-safe: the counters change atomically and the map is written and walked under its own
// mutex. Shared by reference (not copyable); the response writer serialises it with MarshalJSON.
class MultiError {
 public:
  MultiError() = default;
  MultiError(const MultiError&) = delete;
  MultiError& operator=(const MultiError&) = delete;

  // Counts one item; a failure is counted too and stored under `key`, replacing an earlier one.
  void AddResult(std::string_view key, const ::portix::Error& err);
  // Counts like AddResult and stores a failure under "errCode_" + the wire code of the first
  // ErrCode in its chain (of 1 when there is none). Returns `err`.
  ::portix::Error AddError(const ::portix::Error& err);

  bool HasError() const noexcept { return errCount_.load() > 0; }
  int64_t Total() const noexcept { return allCount_.load(); }
  int64_t ErrCount() const noexcept { return errCount_.load(); }

  // Success when nothing failed; otherwise "sync <total> objects but has <failed> fail, main
  // error:<message>" wrapping the main code.
  ::portix::Error GetError() const;
  // "Nil" when nothing failed; otherwise "<message>, total:<n>, failed:<m> ,main reason:<message>".
  std::string Error() const;
  // "{}" when nothing failed; otherwise {"errors":{...},"success":n,"total":m}, compact, keys in
  // ascending byte order, "<", ">" and "&" escaped as \u003c, \u003e and \u0026.
  std::string MarshalJSON() const;
  // "total", "errCount", then "errCode_" + key for every stored failure.
  ::portix::Error MarshalLogObject(logger::ObjectEncoder& enc) const;

 private:
  // The code of the failure visited last in the map's order (1 for a failure without code).
  ErrCode getMainErrCode() const;

  std::atomic<int64_t> allCount_{0};
  std::atomic<int64_t> errCount_{0};
  mutable std::mutex mutex_;
  std::map<std::string, ::portix::Error, std::less<>> errCode_;  // guarded by mutex_
};

}  // namespace portix::entity
