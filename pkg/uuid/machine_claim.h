#pragma once

// The id generator of a process that shares Redis with other instances: unless a machine id is
// configured, the instance claims one in Redis, so that instances on one host (which derive the
// same number from the host's address) never hand out the same ids.

#include <chrono>
#include <memory>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/timefmt.h"
#include "pkg/cache/redis_cache.h"
#include "pkg/di/lifecycle.h"
#include "pkg/logger/logger.h"
#include "pkg/uuid/uuid.h"

namespace portix::uuid {

// How a machine-id claim is kept in Redis.
struct ClaimTiming {
  // Expiry of the claim's key: a number whose holder stopped renewing it is free again after
  // this long.
  Duration ttl = std::chrono::seconds(60);
  // Period of the renewal, and of the attempts to claim while no number is held.
  Duration renew_every = std::chrono::seconds(1);
  // How long a held number stays in use after the last renewal that Redis confirmed (counted
  // from when that renewal was sent), and how long a number newly taken waits before it goes
  // into use. A holder that cannot confirm its claim for this long (Redis lost the key, or
  // cannot be reached) has stopped handing out ids under it before any newcomer starts; must
  // exceed `renew_every` and stay below `ttl`.
  Duration hold_for = std::chrono::seconds(3);
};

// The generator registered with the container. A `machine_id` other than 0 is used as given
// (NewIDGenerator of uuid.h). Otherwise the instance claims its machine id in Redis under the key
// "<key_prefix>uuid-machine-id:<n>" with SET NX, a value of its own and a time-to-live of 60 s:
// it starts from the number derived from the host's address and takes the next free one,
// wrapping within the layout's range (0-65535 for layout 0, 0-1022 for layout 1), and logs the
// number taken. A number taken goes into use 3 s later (construction waits for it, and three
// id time units longer); a background thread renews the claim every second and deletes the key
// at stop (a stop hook on `lifecycle`).
//
// NextID never waits for Redis: it fails at once, with an error that Is() kNoMachineId and says
// why, while no number is in use: before the first claim succeeded, during the wait of a new
// claim, once 3 s passed since the last renewal that Redis confirmed, once a renewal found the
// key gone or holding another value, and after stop. It fails the same way for an id whose time
// unit, with one unit to spare at each end, does not lie within the time the number is in use
// (a thread that read the clock before the number went into use, or one unit before it ends).
// The background thread claims again (its own number first) until it holds a number.
//
// Construction fails when every number is taken or Redis cannot be reached, unless
// `start_without_redis` is set: then the first claim is made in the background too.
Result<std::shared_ptr<IDGenerator>> NewIDGenerator(di::Lifecycle& lifecycle, const Config& cfg,
                                                    std::string_view key_prefix,
                                                    const logger::Logger& log,
                                                    std::shared_ptr<cache::RedisCache> redis,
                                                    bool start_without_redis = false);
// The same with the machine facts and the claim's timing replaced (tests).
Result<std::shared_ptr<IDGenerator>> NewIDGenerator(di::Lifecycle& lifecycle, const Config& cfg,
                                                    std::string_view key_prefix,
                                                    const logger::Logger& log,
                                                    std::shared_ptr<cache::RedisCache> redis,
                                                    Environment env, ClaimTiming timing,
                                                    bool start_without_redis = false);

}  // namespace portix::uuid
