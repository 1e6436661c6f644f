/*
 * Answers health requests. A request arriving after the scheduled next check moves that time one
 * interval ahead and runs the database and Redis probes at once on the worker pool; every other
 * request answers from the outcome of the last finished check. A check collects both results
 * through a shared ProbeResults, stores the first error under mu_, and answers 200 or 500 in JSON.
 * mu_ is held only for short reads and writes, so other requests never wait on a running check.
 * The route closure holds the handler through a shared_ptr, keeping it alive as long as the route.
 */
#include "pkg/serverutil/health.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace portix::serverutil {

namespace {

// The probes' results in the order they arrived; room for both, so a probe never blocks.
struct ProbeResults {
  // Shared with each pool task so that cv and results outlive RunProbes' return: a task can still
  // be in notify_all after the waiter has woken and left.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Error> results;  // GUARDED_BY(mu)
  // Counts refused submissions too, so it reaches 2 whichever way each probe ends.
  int done = 0;                // GUARDED_BY(mu)

  void Put(Error err) {
    {
      std::lock_guard lock(mu);
      results.push_back(std::move(err));
      ++done;
    }
    cv.notify_all();
  }
};

class healthHttpHandler : public std::enable_shared_from_this<healthHttpHandler> {
 public:
  healthHttpHandler(const HealthHttpHandleBuildParameter& p, HealthProbe db, HealthProbe redis)
      : logger_(p.Logger.With(logger::String("httpHandler", "health"))),
        db_probe_(std::move(db)),
        redis_probe_(std::move(redis)),
        scope_(p.Scope.SubScope("http_handler_health")),
        pool_(p.Pool),
        cfg_(p.Config),
        request_total_(scope_.GetCounter("request_total")),
        request_cost_(scope_.GetTimer("request_cost")),
        check_cost_(scope_.GetTimer("check_cost")),
        check_healthy_(scope_.GetCounter("check_healthy")),
        check_unhealthy_(scope_.GetCounter("check_unhealthy")),
        next_check_(std::chrono::system_clock::now()) {}

  void Register(constants::HttpServer& s, const constants::HttpHandlerConfig& cfg) {
    if (!cfg_.enable) return;
    logger_.Info("health checker enabled");
    auto group = s.Group(cfg.Prefix);
    logger_.Infof("bind {}{}", cfg.Prefix, cfg_.path);
    auto self = shared_from_this();
    group.GET(cfg_.path, [self](constants::HttpContext& c) { return self->healthCheck(c); });
  }

  Error healthCheck(constants::HttpContext& c) {
    request_total_.Inc(1);
    const auto request_watch = request_cost_.Start();

    const auto now = std::chrono::system_clock::now();
    bool checks = false;
    {
      std::lock_guard lock(mu_);
      // Only the request that finds the time passed advances it before checking, so others
      // arriving during the check answer from last_error_; with a 10 s interval, a check at t=0
      // serves answers until t=10 s.
      if (next_check_ < now) {
        next_check_ = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                cfg_.check_interval);
        checks = true;
      }
    }

    Error werr;
    if (checks) {
      logger_.Debug("start check all middlewares ...");
      // Under the request's context: a stop, the request's time-out or its client going away ends
      // the probes' statements as it ends any request's.
      auto [ctx, cancel] = c.RequestContext().WithTimeoutCancel(cfg_.check_timeout);
      const auto check_watch = check_cost_.Start();
      Error failure = RunProbes(ctx);
      {
        std::lock_guard lock(mu_);
        // The request's own context is checked, not ctx: a probe running past check_timeout is a
        // real failure and is kept, while a check ended by the request itself resets the schedule.
        if (c.RequestContext().Err()) {
          // Cut short by its request's end, the check says nothing about the middlewares: the
          // next request checks again, and the answers meanwhile stay those of the last check.
          next_check_ = now;
        } else {
          last_error_ = failure;
        }
      }
      if (failure) {
        check_unhealthy_.Inc(1);
        werr = Unhealthy(c, failure);
      } else {
        check_healthy_.Inc(1);
        werr = Healthy(c);
      }
      check_watch.Stop();
      logger_.Debug("check all middlewares finish");
      cancel();
    } else {
      Error last;
      {
        std::lock_guard lock(mu_);
        last = last_error_;
      }
      // Before any check has finished last_error_ is empty, so such a request answers healthy.
      werr = last ? Unhealthy(c, last) : Healthy(c);
    }
    request_watch.Stop();
    return werr;
  }

 private:
  // Runs both probes on the pool and returns the first error that arrived, if any.
  Error RunProbes(const Context& ctx) {
    auto results = std::make_shared<ProbeResults>();
    for (const HealthProbe* probe : {&db_probe_, &redis_probe_}) {
      // Each task gets its own copy of the probe and the context; a refused submission stands as
      // that probe's result so the count still reaches 2.
      Error refused = pool_->Submit([results, ctx, p = *probe] { results->Put(p(ctx)); });
      if (refused) results->Put(refused);
    }
    std::unique_lock lock(results->mu);
    // The wait has no deadline of its own; it ends when both results are in.
    results->cv.wait(lock, [&] { return results->done == 2; });
    // First error in arrival order, not probe order: Redis failing before the database yields
    // Redis's error.
    for (const Error& err : results->results) {
      if (err) return err;
    }
    return {};
  }

  Error Healthy(constants::HttpContext& c) {
    std::string next;
    {
      std::lock_guard lock(mu_);
      // next_check_ may have been moved by another request since this one checked.
      next = FormatRFC3339Nano(next_check_);
    }
    return c.JSON(200, std::map<std::string, std::string>{{"status", "healthy"},
                                                          {"message", "all middleware healthy"},
                                                          {"nextCheck", std::move(next)}});
  }

  static Error Unhealthy(constants::HttpContext& c, const Error& err) {
    return c.JSON(500, std::map<std::string, std::string>{{"status", "unhealthy"},
                                                          {"message", "some middleware unhealthy"},
                                                          {"error", err.message()}});
  }

  const logger::Logger logger_;
  const HealthProbe db_probe_;
  const HealthProbe redis_probe_;
  const metrics::Scope scope_;
  const std::shared_ptr<pool::WorkerPool> pool_;
  const HealthConfig cfg_;
  const metrics::Counter request_total_;
  const metrics::Timer request_cost_;
  const metrics::Timer check_cost_;
  const metrics::Counter check_healthy_;
  const metrics::Counter check_unhealthy_;

  std::mutex mu_;  // guards next_check_ and last_error_; never held during a check
  SystemTime next_check_;
  Error last_error_;  // the outcome of the last finished check
};

}  // namespace

constants::RouteRegistrar NewHealthHttpHandlerWithProbes(const HealthHttpHandleBuildParameter& p,
                                                         HealthProbe database, HealthProbe redis) {
  auto h = std::make_shared<healthHttpHandler>(p, std::move(database), std::move(redis));
  return [h](constants::HttpServer& s, const constants::HttpHandlerConfig& cfg) {
    h->Register(s, cfg);
  };
}

// A missing client becomes a probe that always fails, so the route answers 500 rather than the
// handler failing to build.
constants::RouteRegistrar NewHealthHttpHandler(const HealthHttpHandleBuildParameter& p) {
  auto db = p.DatabaseClient;
  auto redis = p.RedisClient;
  return NewHealthHttpHandlerWithProbes(
      p,
      [db](const Context& ctx) -> Error {
        if (!db) return Error::New("database client is not set");
        return framework::database::CheckHealth(ctx, *db);
      },
      [redis](const Context& ctx) -> Error {
        if (!redis) return Error::New("redis client is not set");
        return redis->Ping(ctx);
      });
}

}  // namespace portix::serverutil
