#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/timefmt.h"
#include "pkg/di/container.h"
#include "pkg/logger/logger.h"
#include "pkg/pool/worker_pool.h"
#include "pkg/singleflight/config.h"
#include "pkg/timeutil/time_wheel.h"

namespace portix::singleflight {

// The work of one key: a value of any type, or an error.
using Handler = std::function<::portix::Result<std::any>()>;

// The outcome of Do.
class Result {
 public:
  Result(bool shared, std::any value, ::portix::Error err)
      : is_shared_(shared), result_(std::move(value)), error_(std::move(err)) {}
  const ::portix::Error& Error() const { return error_; }
  bool IsError() const { return static_cast<bool>(error_); }
  // Whether the outcome went to more than one caller.
  bool IsShared() const { return is_shared_; }
  // The handler's value (empty after an error).
  const std::any& Value() const { return result_; }

 private:
  bool is_shared_;
  std::any result_;
  ::portix::Error error_;
};

struct options {
  Duration timeout;
};
using Option = std::function<void(options&)>;

// Concurrent calls for the same key share one execution; a key is forgotten when its execution
// ends or, at the latest, after the time-out measured on the time wheel. A handler that throws
// throws to the caller whose call ran it; the callers that joined that execution get the error
// "single-flight execution failed: <the exception's text>".
class SingleFlight {
 public:
  virtual ~SingleFlight() = default;
  virtual Result Do(const std::string& key, const Handler& handler,
                    const std::vector<Option>& opts = {}) = 0;
};

class Factory {
 public:
  virtual ~Factory() = default;
  // A single flight with a group of its own; its log lines carry the field `name`.
  virtual std::shared_ptr<SingleFlight> Create(const std::string& name) = 0;
};

// What the container passes to NewSingleFlightFactory.
struct FactoryBuildParam : di::In {
  Config cfg;
  std::shared_ptr<pool::WorkerPool> pool;
  std::shared_ptr<timeutil::TimeWheel> time_wheel;
  logger::Logger logger;

  template <class V>
  void Fields(V& v) {
    v(cfg);
    v(pool);
    v(time_wheel);
    v(logger);
  }
};

::portix::Result<std::shared_ptr<Factory>> NewSingleFlightFactory(FactoryBuildParam p);

}  // namespace portix::singleflight
