#pragma once

// Helpers of statements whose size or outcome depends on the caller's input: IN lists split into
// chunks that run as one unit of work, and the duplicate-key refusal of an insert.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core-framework/middleware/database/database.h"
#include "internal/portix/entity/err_code.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace portix::infra {

// The most values one IN list of a statement carries. Longer lists are split, so that no
// statement comes near the server's limit of 65,535 placeholders (MariaDB error 1390) and the
// statement texts stay few.
inline constexpr size_t kMaxInListValues = 1000;

// Calls `fn(chunk)` for consecutive chunks of at most kMaxInListValues values, in list order,
// and stops at the first error, which it returns. An empty list calls nothing.
template <class T, class Fn>
Error ForEachInListChunk(const std::vector<T>& values, Fn&& fn) {
  for (size_t start = 0; start < values.size(); start += kMaxInListValues) {
    const size_t end = std::min(values.size(), start + kMaxInListValues);
    const std::vector<T> chunk(values.begin() + static_cast<std::ptrdiff_t>(start),
                               values.begin() + static_cast<std::ptrdiff_t>(end));
    if (Error err = fn(chunk)) return err;
  }
  return {};
}

// Appends the rows that one chunk read to those of the chunks before it, taking them over.
template <class T>
void AppendRows(std::vector<T>& rows, std::vector<T>&& part) {
  if (rows.empty()) {
    rows = std::move(part);
  } else {
    std::move(part.begin(), part.end(), std::back_inserter(rows));
  }
}

// Runs `fn` with the executor its statements must use so that they succeed or fail as a whole.
// When `ext` is the pool handle and `several` is true, that is a transaction begun on it, which is
// committed when `fn` succeeds and rolled back when it fails; a failed begin or commit wraps
// ErrCode 2 (a commit of unknown outcome is said to be so, never to have failed).
// Otherwise it is `ext` itself: one statement needs no transaction, and inside the caller's
// transaction the caller commits or rolls back.
template <class Fn>
Error InOneUnitOfWork(const Context& ctx,
                      const std::shared_ptr<framework::database::ExtContext>& ext, bool several,
                      Fn&& fn) {
  auto* pool = dynamic_cast<framework::database::DB*>(ext.get());
  if (!several || pool == nullptr) return fn(*ext);
  Result<std::shared_ptr<framework::database::Tx>> tx = pool->BeginTxx(ctx);
  if (!tx) {
    return Errorf("{}: start database transaction failed: {}",
                  entity::ToError(entity::ErrCode::kDatabaseOperatorError), tx.error());
  }
  if (Error err = fn(**tx)) {
    (void)(*tx)->Rollback();
    return err;
  }
  if (Error err = (*tx)->Commit()) {
    // A commit given up on after it was sent may have been done: it did not fail.
    if (Is(err, framework::database::ErrOutcomeUnknown)) {
      return Errorf("{}: commit database transaction outcome unknown: {}",
                    entity::ToError(entity::ErrCode::kDatabaseOperatorError), err);
    }
    return Errorf("{}: commit database transaction failed: {}",
                  entity::ToError(entity::ErrCode::kDatabaseOperatorError), err);
  }
  return {};
}

// True when a statement failed on a unique key (an insert of a row whose key is stored already):
// MariaDB's error 1062, or SQLSTATE 23000 through ODBC.
inline bool IsDuplicateKey(const Error& err) {
  const std::string_view text = err.message();
  return text.find("Error 1062 (") != std::string_view::npos ||
         text.find("[23000]") != std::string_view::npos;
}

}  // namespace portix::infra
