/*
 * Implements the factory and the single-flight instances on top of Group. Create gives each
 * instance its own Group and the configured default time-out. Do applies the per-call options over
 * that default, then hands the handler to the group. The caller whose call actually runs the
 * handler also submits a pool task that waits on the time wheel for the time-out and then forgets
 * the key, so a hung handler frees its key by then at the latest. Callers that join only wait and
 * receive the shared outcome.
 */
#include "pkg/singleflight/single_flight.h"

#include <chrono>

#include "pkg/base/excerpt.h"
#include "pkg/singleflight/group.h"

namespace portix::singleflight {
namespace {

class mySingleFlight final : public SingleFlight {
 public:
  mySingleFlight(options cfg, std::shared_ptr<pool::WorkerPool> po,
                 std::shared_ptr<timeutil::TimeWheel> tw, logger::Logger log)
      : cfg_(cfg),
        po_(std::move(po)),
        gp_(std::make_shared<Group>()),
        tw_(std::move(tw)),
        logger_(std::move(log)) {}

  Result Do(const std::string& key, const Handler& handler,
            const std::vector<Option>& opts) override {
    const logger::Logger log = logger_.With(logger::String("key", Excerpt(key)));
    log.Debug("single-flight called ... ");
    options o = cfg_;
    // Options run in order over a copy of the defaults, so a later one overrides an earlier one;
    // with none, the time-out is the factory's default_timeout.
    for (const Option& opt : opts) opt(o);
    const auto start = std::chrono::steady_clock::now();

    // Group runs this lambda only in the caller that starts the execution, so each execution
    // submits at most one forget task.
    Group::Outcome out = gp_->Do(key, [&]() -> Group::Outcome {
      // Forget the key after the time-out, so a hung execution does not hold it forever. The
      // task owns what it uses. A refused task leaves the forgetting to the execution's end.
      (void)po_->Submit([gp = gp_, tw = tw_, key, timeout = o.timeout, log] {
        ::portix::Result<Signal> after = tw->After(timeout);
        // A stopped wheel refuses the timer, and the key is then forgotten at once instead of
        // after the time-out.
        if (!after) {
          log.Error("time-wheel register after failed", logger::Err(after.error()),
                    logger::Dur("timeout", timeout));
          gp->Forget(key);
          return;
        }
        after->Wait();
        gp->Forget(key);
      });
      ::portix::Result<std::any> r = handler();
      // An error outcome carries an empty value, so Result::Value reports no value.
      if (!r) return Group::Outcome{std::any(), r.error(), false};
      return Group::Outcome{std::move(*r), ::portix::Error(), false};
    });

    log.Debug("do handler finish", logger::Err(out.err), logger::Bool("shared", out.shared),
              logger::Dur("cost", std::chrono::duration_cast<Duration>(
                                      std::chrono::steady_clock::now() - start)));
    return Result(out.shared, std::move(out.value), std::move(out.err));
  }

 private:
  const options cfg_;
  std::shared_ptr<pool::WorkerPool> po_;
  std::shared_ptr<Group> gp_;
  std::shared_ptr<timeutil::TimeWheel> tw_;
  logger::Logger logger_;
};

class myFactory final : public Factory {
 public:
  explicit myFactory(FactoryBuildParam p)
      : logger_(std::move(p.logger)),
        po_(std::move(p.pool)),
        tw_(std::move(p.time_wheel)),
        cfg_(p.cfg) {}

  std::shared_ptr<SingleFlight> Create(const std::string& name) override {
    // Each instance gets a fresh Group in its constructor, so equal keys in different instances
    // never share an execution.
    return std::make_shared<mySingleFlight>(options{.timeout = cfg_.default_timeout}, po_, tw_,
                                            logger_.With(logger::String("name", name)));
  }

 private:
  logger::Logger logger_;
  std::shared_ptr<pool::WorkerPool> po_;
  std::shared_ptr<timeutil::TimeWheel> tw_;
  Config cfg_;
};

}  // namespace

::portix::Result<std::shared_ptr<Factory>> NewSingleFlightFactory(FactoryBuildParam p) {
  return std::shared_ptr<Factory>(std::make_shared<myFactory>(std::move(p)));
}

}  // namespace portix::singleflight
