#include "pkg/singleflight/group.h"

namespace portix::singleflight {

Group::Outcome Group::Do(const std::string& key, const std::function<Outcome()>& fn) {
  std::unique_lock lock(mu_);
  if (auto it = calls_.find(key); it != calls_.end()) {
    std::shared_ptr<Call> call = it->second;
    ++call->dups;
    lock.unlock();
    call->done.Wait();
    Outcome out = call->outcome;
    out.shared = true;
    return out;
  }
  auto call = std::make_shared<Call>();
  calls_.emplace(key, call);
  lock.unlock();

  // Publishes the outcome to the joined callers and frees the key, on every way out of `fn`.
  auto finish = [&](Outcome out) {
    std::lock_guard guard(mu_);
    out.shared = call->dups > 0;
    call->outcome = out;
    // Only this call's entry is removed: a newer call may hold the key after a Forget.
    if (auto it = calls_.find(key); it != calls_.end() && it->second == call) calls_.erase(it);
    return out;
  };
  Outcome out;
  try {
    out = fn();
  } catch (...) {
    // The joined callers get an error; the exception itself goes on to this caller.
    (void)finish(Outcome{
        std::any(),
        Errorf("single-flight execution failed: {}", ExceptionText(std::current_exception())),
        false});
    call->done.Fire();
    throw;
  }
  out = finish(std::move(out));
  call->done.Fire();
  return out;
}

void Group::Forget(const std::string& key) {
  std::lock_guard lock(mu_);
  calls_.erase(key);
}

}  // namespace portix::singleflight
