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
  // Expiry of the claim's key: a claim not renewed for this long has lapsed.
  Duration ttl = std::chrono::seconds(60);
  // Period of the renewal.
  Duration renew_every = std::chrono::seconds(10);
  // Pause between attempts to claim again while Redis fails.
  Duration retry_pause = std::chrono::seconds(1);
};

// The generator registered with the container. A `machine_id` other than 0 is used as given
// (NewIDGenerator of uuid.h). Otherwise the instance claims its machine id in Redis under the key
// "<key_prefix>uuid-machine-id:<n>" with SET NX and a time-to-live of 60 s: it starts from the
// number derived from the host's address and takes the next free one, wrapping within the
// layout's range (0-65535 for layout 0, 0-1022 for layout 1), and logs the number taken. The
// claim is renewed every 10 s and deleted at stop (a stop hook on `lifecycle`). A claim that
// lapsed (renewal failing for longer than its time-to-live, or its key taken over) is claimed
// again, its own number first, before another id is handed out; while Redis keeps failing,
// NextID waits. Construction fails when every number is taken or Redis cannot be reached.
Result<std::shared_ptr<IDGenerator>> NewIDGenerator(di::Lifecycle& lifecycle, const Config& cfg,
                                                    std::string_view key_prefix,
                                                    const logger::Logger& log,
                                                    std::shared_ptr<cache::RedisCache> redis);
// The same with the machine facts and the claim's timing replaced (tests).
Result<std::shared_ptr<IDGenerator>> NewIDGenerator(di::Lifecycle& lifecycle, const Config& cfg,
                                                    std::string_view key_prefix,
                                                    const logger::Logger& log,
                                                    std::shared_ptr<cache::RedisCache> redis,
                                                    Environment env, ClaimTiming timing);

}  // namespace portix::uuid
