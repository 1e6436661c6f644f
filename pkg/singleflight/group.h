#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "pkg/base/error.h"
#include "pkg/base/signal.h"

namespace portix::singleflight {

// Duplicate-call suppression by key: while a call for a key is running, later calls for that key
// wait for it and receive its outcome. Safe from any thread.
class Group {
 public:
  struct Outcome {
    std::any value;
    Error err;
    bool shared = false;  // the outcome went to more than one caller
  };

  // Runs `fn` for `key` unless a call for it is under way, whose outcome is then shared. When
  // `fn` throws, the exception goes on to the caller that ran it, the callers that joined receive
  // the error "single-flight execution failed: <the exception's text>", and the key is freed.
  Outcome Do(const std::string& key, const std::function<Outcome()>& fn);
  // Forgets the call that holds `key` now: later callers start a new one.
  void Forget(const std::string& key);

 private:
  struct Call {
    Signal done;
    Outcome outcome;  // written before `done` fires
    int dups = 0;     // guarded by Group::mu_
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace portix::singleflight
