#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/timefmt.h"
#include "pkg/cache/config.h"
#include "pkg/di/lifecycle.h"

namespace portix::cache {

// The answer to a missing key (GET, HGET) or a nil reply: callers test it with Is(err, kRedisNil).
extern const Error kRedisNil;  // "redis: nil"
// Every command after Close().
extern const Error kRedisClosed;  // "redis: client is closed"

// One reply of the server. Error replies never appear here: they are returned as errors whose
// text is the server's own ("WRONGTYPE Operation against a key holding the wrong kind of value").
struct Reply {
  enum class Type : uint8_t { kNil, kString, kStatus, kInteger, kArray };
  Type type = Type::kNil;
  std::string str;              // kString, kStatus
  int64_t integer = 0;          // kInteger
  std::vector<Reply> elements;  // kArray
};

// The shared Redis client: single node, sentinel or cluster, chosen by NewRedisCache.
//
// Every command is bounded by the configured `timeout` and by the context's deadline, whichever
// ends first; an ended context fails the command with the context's error. Commands that fail on
// the network are retried up to `retries` times (on a freshly resolved master or slot map).
// Thread-safe; each node has its own connection pool.
class RedisCache {
 public:
  virtual ~RedisCache() = default;

  // Any command, e.g. Do(ctx, {"INCR", "counter"}). In cluster mode it runs on the node that owns
  // the command's first key (args[1]; for EVAL/EVALSHA the first of its keys), keyless commands
  // on any node.
  virtual Result<Reply> Do(const Context& ctx, std::vector<std::string> args) = 0;

  // GET: the stored text, or kRedisNil when the key is missing.
  virtual Result<std::string> Get(const Context& ctx, std::string_view key) = 0;
  // SET with an expiry; 0 keeps the key without expiry. A whole number of seconds goes as EX,
  // anything else as PX (milliseconds).
  virtual Error Set(const Context& ctx, std::string_view key, std::string_view value,
                    Duration expiry) = 0;
  // SET NX with an expiry (as Set): true when the key was set, false when it already existed.
  virtual Result<bool> SetNX(const Context& ctx, std::string_view key, std::string_view value,
                             Duration expiry) = 0;
  // DEL of one key: the number of keys removed (0 or 1).
  virtual Result<int64_t> Del(const Context& ctx, std::string_view key) = 0;
  // HGET: the field's text, or kRedisNil when the key or the field is missing.
  virtual Result<std::string> HGet(const Context& ctx, std::string_view key,
                                   std::string_view field) = 0;
  // LRANGE: the elements from start to stop (negative indexes count from the end); an empty
  // list for a missing key.
  virtual Result<std::vector<std::string>> LRange(const Context& ctx, std::string_view key,
                                                  int64_t start, int64_t stop) = 0;
  // EVAL of a Lua script; in cluster mode every key must hash to one slot.
  virtual Result<Reply> Eval(const Context& ctx, std::string_view script,
                             const std::vector<std::string>& keys,
                             const std::vector<std::string>& args) = 0;
  virtual Error Ping(const Context& ctx) = 0;
  // Closes every connection; later commands fail with kRedisClosed. Safe to call twice.
  virtual Error Close() = 0;
};

// Which client NewRedisCache builds for a section.
enum class RedisMode : uint8_t { kSingle, kSentinel, kCluster };
RedisMode SelectRedisMode(const Config& cfg);

// Builds the client the section selects: `force_cluster` gives a cluster client over the
// addresses of `host` (split at ","); otherwise a non-empty `master_name` gives a sentinel client
// over them, several addresses a cluster client, one address a single-node client on `db`.
// Unless `disable_ping_on_connect`, sends PING under `timeout` and fails with
// "ping of connection failed: %w"; on success appends a stop hook that closes the client.
Result<std::shared_ptr<RedisCache>> NewRedisCache(di::Lifecycle& lifecycle, const Config& cfg);

// The same client without a lifecycle: the caller closes it.
Result<std::shared_ptr<RedisCache>> NewRedisClient(const Config& cfg);

// The cluster hash slot of a key (CRC16 of the key, or of its first non-empty {hash tag}).
uint16_t KeySlot(std::string_view key);

// Appends the command `words` to `out` as it goes on the wire: an array of bulk strings, each
// word sent as it is (any bytes).
void AppendRequest(std::string& out, std::span<const std::string_view> words);

}  // namespace portix::cache
