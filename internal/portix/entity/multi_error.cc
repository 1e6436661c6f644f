/*
 * Collects batch results: AddResult and AddError count items atomically and store each failure
 * under a key in a mutex-guarded map. The readers derive a main code, an error, a message, JSON
 * and a log object from those counts and that map. Counters change outside the lock, so a reader
 * can briefly see counts ahead of the map.
 */
#include "internal/portix/entity/multi_error.h"

#include <fmt/format.h>

#include <set>

#include "pkg/base/excerpt.h"
#include "pkg/constants/json.h"

namespace portix::entity {
namespace {

ErrCode CodeOf(const ::portix::Error& err) {
  const ErrCode* code = FindErrCode(err);
  return code != nullptr ? *code : ErrCode::kServerInternalError;
}

}  // namespace

void MultiError::AddResult(std::string_view key, const ::portix::Error& err) {
  allCount_.fetch_add(1);
  if (!err) return;
  errCount_.fetch_add(1);
  std::lock_guard lock(mutex_);
  // Lookup by string_view through the map's transparent comparator. A repeated key replaces the
  // stored error, but errCount_ was still raised, so two failures under one key give errCount 2
  // and one map entry.
  if (auto it = errCode_.find(key); it != errCode_.end()) {
    it->second = err;
  } else {
    errCode_.emplace(std::string(key), err);
  }
}

::portix::Error MultiError::AddError(const ::portix::Error& err) {
  if (!err) {
    allCount_.fetch_add(1);
    return {};
  }
  // Failures with the same code share one key and keep only the latest error; ErrCode 8 goes under
  // "errCode_300008".
  AddResult("errCode_" + CodeOf(err).Code(), err);
  return err;
}

ErrCode MultiError::getMainErrCode() const {
  std::lock_guard lock(mutex_);
  ErrCode main = ErrCode::kSuccess;
  if (errCount_.load() > 0) {
    // Each iteration overwrites main, so the result is the code of the last entry in ascending key
    // order.
    for (const auto& [key, err] : errCode_) main = CodeOf(err);
  }
  return main;
}

::portix::Error MultiError::GetError() const {
  if (errCount_.load() <= 0) return {};
  const ErrCode main = getMainErrCode();
  return Errorf("sync {} objects but has {} fail, main error:{}", allCount_.load(),
                errCount_.load(), ToError(main));
}

std::string MultiError::Error() const {
  if (errCount_.load() <= 0) return "Nil";
  const ErrCode main = getMainErrCode();
  return fmt::format("{}, total:{}, failed:{} ,main reason:{}", main.Error(), allCount_.load(),
                     errCount_.load(), main.Error());
}

std::string MultiError::MarshalJSON() const {
  if (errCount_.load() <= 0) return "{}";
  std::string out = "{\"errors\":{";
  int64_t all = 0;
  int64_t failed = 0;
  {
    std::lock_guard lock(mutex_);
    // Counts are read under the lock too, so the members agree with the map as far as possible.
    all = allCount_.load();
    failed = errCount_.load();
    bool first = true;
    for (const auto& [key, err] : errCode_) {
      if (!first) out.push_back(',');
      first = false;
      constants::json::Writer::AppendQuoted(out, key);
      out.push_back(':');
      constants::json::Writer::AppendQuoted(out, err.message());
    }
  }
  // A doubled brace in the fmt string is one literal brace. This closes "errors", adds success as
  // total minus failed (3 recorded and 1 failed gives 2), then closes the outer object.
  fmt::format_to(std::back_inserter(out), "}},\"success\":{},\"total\":{}}}", all - failed, all);
  return out;
}

::portix::Error MultiError::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.AddInt64("total", allCount_.load());
  enc.AddInt64("errCount", errCount_.load());
  std::lock_guard lock(mutex_);
  // Keys are the request's ids, written by their excerpt; two long ids may share one, so a
  // repeated name is numbered and no member is named twice.
  std::set<std::string> names;
  for (const auto& [key, err] : errCode_) {
    std::string name = "errCode_" + Excerpt(key);
    // insert fails when the name is already taken, so the next number is tried: errCode_<excerpt>,
    // then errCode_<excerpt>#2, #3 and so on.
    for (int n = 2; !names.insert(name).second; ++n) {
      name = fmt::format("errCode_{}#{}", Excerpt(key), n);
    }
    enc.AddString(name, err.message());
  }
  return {};
}

}  // namespace portix::entity
