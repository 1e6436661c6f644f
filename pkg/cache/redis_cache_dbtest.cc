#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/cache/redis_cache.h"
#include "test/support/redis_server.h"

namespace portix::cache {
namespace {

using namespace std::chrono_literals;
using test::RedisCli;
using test::RedisCluster;
using test::RedisProcess;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set: run scripts/services start and export "
                  << "build/test-services.env";
    return {};
  }
  return v;
}

// Keys of this suite: its own prefix plus the process id, so that two runs (or other suites) on
// the shared servers never touch each other's keys.
std::string Prefix() { return "portix-cache-test:" + std::to_string(getpid()) + ":"; }

class RecordingLifecycle : public di::Lifecycle {
 public:
  void Append(di::Hook hook) override { hooks.push_back(std::move(hook)); }
  std::vector<di::Hook> hooks;
};

std::shared_ptr<RedisCache> MustClient(const Config& cfg) {
  Result<std::shared_ptr<RedisCache>> c = NewRedisClient(cfg);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return c ? *c : nullptr;
}

Config SingleConfig(const std::string& addr) {
  Config cfg;
  cfg.host = addr;
  cfg.timeout = 2s;
  return cfg;
}

// Every command the service uses, against whatever topology `c` talks to. Keys share one hash
// tag per case so cluster mode also exercises Eval; distinct tags spread the cases over nodes.
void ExerciseCommands(RedisCache& c, const std::string& prefix) {
  Context ctx = Context::Background().WithTimeout(5s);
  const std::string str = prefix + "{str}";
  const std::string hash = prefix + "{hash}";
  const std::string list = prefix + "{list}";
  const std::string gone = prefix + "{gone}";

  ASSERT_TRUE(c.Ping(ctx).ok());
  // Start clean: a failed earlier run may have left keys without expiry.
  for (const std::string& k :
       {str, hash, list, gone, prefix + "{exp}none", prefix + "{exp}none:nx"}) {
    ASSERT_TRUE(c.Del(ctx, k).has_value());
  }

  // GET / SET / SET NX / DEL
  ASSERT_TRUE(c.Set(ctx, str, "v1", 0s).ok());
  EXPECT_EQ(c.Get(ctx, str).value_or("?"), "v1");
  Result<std::string> missing = c.Get(ctx, gone);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), kRedisNil)) << missing.error().message();
  EXPECT_EQ(c.SetNX(ctx, str, "v2", 10s).value_or(true), false);
  EXPECT_EQ(c.Get(ctx, str).value_or("?"), "v1");
  EXPECT_EQ(c.Del(ctx, str).value_or(-1), 1);
  EXPECT_EQ(c.Del(ctx, str).value_or(-1), 0);
  EXPECT_EQ(c.SetNX(ctx, str, "v3", 10s).value_or(false), true);
  EXPECT_EQ(c.Get(ctx, str).value_or("?"), "v3");

  // Expiry: whole seconds as EX, anything else as PX; 0 keeps the key.
  struct ExpiryCase {
    const char* name;
    Duration expiry;
    int64_t min_pttl, max_pttl;  // -1: no expiry
  };
  const ExpiryCase expiries[] = {
      {"none", 0s, -1, -1},
      {"whole seconds", 20s, 15000, 20000},
      {"milliseconds", 1500ms, 1000, 1500},
      {"below a millisecond", 300us, 0, 1},
  };
  for (const ExpiryCase& e : expiries) {
    SCOPED_TRACE(e.name);
    const std::string k = prefix + "{exp}" + e.name;
    const std::string knx = k + ":nx";
    ASSERT_TRUE(c.Del(ctx, k).has_value());
    ASSERT_TRUE(c.Del(ctx, knx).has_value());
    ASSERT_TRUE(c.Set(ctx, k, "x", e.expiry).ok());
    Result<Reply> pttl = c.Do(ctx, {"PTTL", k});
    ASSERT_TRUE(pttl.has_value());
    if (e.min_pttl == 0 && pttl->integer == -2) continue;  // already expired: fine
    EXPECT_GE(pttl->integer, e.min_pttl);
    EXPECT_LE(pttl->integer, e.max_pttl);
    ASSERT_EQ(c.SetNX(ctx, knx, "x", e.expiry).value_or(false), true);
    pttl = c.Do(ctx, {"PTTL", knx});
    ASSERT_TRUE(pttl.has_value());
    if (e.min_pttl == 0 && pttl->integer == -2) continue;
    EXPECT_GE(pttl->integer, e.min_pttl);
    EXPECT_LE(pttl->integer, e.max_pttl);
  }

  // HGET
  ASSERT_TRUE(c.Do(ctx, {"HSET", hash, "f", "hv"}).has_value());
  EXPECT_EQ(c.HGet(ctx, hash, "f").value_or("?"), "hv");
  struct NilCase {
    const char* name;
    std::string key, field;
  };
  for (const NilCase& n :
       {NilCase{"missing field", hash, "nofield"}, NilCase{"missing key", gone, "f"}}) {
    SCOPED_TRACE(n.name);
    Result<std::string> r = c.HGet(ctx, n.key, n.field);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kRedisNil));
  }

  // LRANGE
  ASSERT_TRUE(c.Do(ctx, {"RPUSH", list, "a", "b", "c"}).has_value());
  struct RangeCase {
    int64_t start, stop;
    std::vector<std::string> want;
  };
  const RangeCase ranges[] = {
      {0, -1, {"a", "b", "c"}}, {-1, -1, {"c"}}, {0, 0, {"a"}}, {1, 5, {"b", "c"}}, {5, 9, {}},
  };
  for (const RangeCase& r : ranges) {
    SCOPED_TRACE(testing::Message() << r.start << ".." << r.stop);
    EXPECT_EQ(c.LRange(ctx, list, r.start, r.stop).value_or(std::vector<std::string>{"?"}), r.want);
  }
  EXPECT_EQ(c.LRange(ctx, gone, 0, -1).value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{});

  // A command on a key of another type is an error, not a nil.
  for (auto [name, r] : {std::pair{"GET on a list", c.Get(ctx, list)},
                         std::pair{"HGET on a string", c.HGet(ctx, prefix + "{exp}none", "f")}}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(Is(r.error(), kRedisNil));
    EXPECT_TRUE(r.error().message().starts_with("WRONGTYPE")) << r.error().message();
  }
  Result<std::vector<std::string>> wrong = c.LRange(ctx, hash, 0, -1);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().message().starts_with("WRONGTYPE"));

  // EVAL
  Result<Reply> eval = c.Eval(ctx, "return redis.call('GET', KEYS[1]) .. ARGV[1]", {str}, {"!"});
  ASSERT_TRUE(eval.has_value()) << eval.error().message();
  EXPECT_EQ(eval->str, "v3!");

  for (const std::string& k : {str, hash, list, prefix + "{exp}none", prefix + "{exp}none:nx"}) {
    (void)c.Del(ctx, k);
  }
}

// ---- single node ----------------------------------------------------------------------------

TEST(RedisSingleTest, Commands) {
  auto c = MustClient(SingleConfig(Env("PORTIX_TEST_REDIS_ADDR")));
  ASSERT_TRUE(c);
  ExerciseCommands(*c, Prefix() + "single:");
}

// Keys, values, script arguments and passwords go to the server byte for byte, whatever they
// hold: line ends, NUL bytes, protocol-like text, nothing at all, many bytes, many words.
TEST(RedisSingleTest, WordsTravelByteForByte) {
  auto c = MustClient(SingleConfig(Env("PORTIX_TEST_REDIS_ADDR")));
  ASSERT_TRUE(c);
  Context ctx = Context::Background().WithTimeout(10s);
  struct Case {
    const char* name;
    std::string value;
  };
  const Case cases[] = {
      {"empty", ""},
      {"line ends", "a\r\nb\nc\r"},
      {"NUL bytes", std::string("x\0y\0", 4)},
      {"protocol-like text", "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"},
      {"UTF-8", "\xe7\x94\xa8\xe6\x88\xb7-\xf0\x9f\x98\x80"},
      {"one mebibyte", std::string(1 << 20, 'v')},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string key = Prefix() + "bytes:" + k.value.substr(0, 64);
    ASSERT_TRUE(c->Set(ctx, key, k.value, 30s).ok());
    EXPECT_EQ(c->Get(ctx, key).value_or("?"), k.value);
    Result<Reply> echoed =
        c->Eval(ctx, "return ARGV[1] .. redis.call('GET', KEYS[1])", {key}, {k.value});
    ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
    EXPECT_EQ(echoed->str, k.value + k.value);
    EXPECT_EQ(c->Del(ctx, key).value_or(-1), 1);
  }
  // A script given more keys and values than the usual few.
  std::vector<std::string> keys, values;
  for (int i = 0; i < 12; ++i) {
    keys.push_back(Prefix() + "{many}" + std::to_string(i));
    values.push_back(std::string(static_cast<size_t>(i), '\n'));
  }
  Result<Reply> counted =
      c->Eval(ctx, "local n = 0 for i, v in ipairs(ARGV) do n = n + #v end return {#KEYS, n}", keys,
              values);
  ASSERT_TRUE(counted.has_value()) << counted.error().message();
  ASSERT_EQ(counted->elements.size(), 2u);
  EXPECT_EQ(counted->elements[0].integer, 12);
  EXPECT_EQ(counted->elements[1].integer, 66);
}

TEST(RedisSingleTest, SelectsTheConfiguredDatabase) {
  Config cfg = SingleConfig(Env("PORTIX_TEST_REDIS_ADDR"));
  cfg.db = 3;
  auto in3 = MustClient(cfg);
  auto in0 = MustClient(SingleConfig(cfg.host));
  ASSERT_TRUE(in3 && in0);
  Context ctx;
  const std::string key = Prefix() + "db";
  ASSERT_TRUE(in3->Set(ctx, key, "three", 30s).ok());
  EXPECT_EQ(in3->Get(ctx, key).value_or("?"), "three");
  Result<std::string> other = in0->Get(ctx, key);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(Is(other.error(), kRedisNil));
  (void)in3->Del(ctx, key);
}

TEST(RedisSingleTest, LogsInWithPasswordOrUser) {
  auto server = RedisProcess::StartServer({"--requirepass", "s3cret"});
  ASSERT_TRUE(server);
  RedisCli(server->addr(), {"-a", "s3cret", "--no-auth-warning", "ACL", "SETUSER", "app", "on",
                            ">apppass", "~*", "+@all"});
  struct Case {
    const char* name;
    std::string username, password;
    bool ok;
  };
  const Case cases[] = {
      {"default user", "", "s3cret", true},
      {"named user", "app", "apppass", true},
      {"wrong password", "", "nope", false},
      {"no password", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = SingleConfig(server->addr());
    cfg.username = c.username;
    cfg.password = c.password;
    RecordingLifecycle lc;
    Result<std::shared_ptr<RedisCache>> client = NewRedisCache(lc, cfg);
    EXPECT_EQ(client.has_value(), c.ok) << (client ? "" : client.error().message());
    if (client) {
      EXPECT_TRUE((*client)->Set(Context(), "k", "v", 0s).ok());
    }
  }
}

TEST(RedisSingleTest, StartupPingFailureAndStopHook) {
  const int port = test::FreeLoopbackPort();
  Config down = SingleConfig("127.0.0.1:" + std::to_string(port));
  down.timeout = 500ms;
  {
    RecordingLifecycle lc;
    Result<std::shared_ptr<RedisCache>> c = NewRedisCache(lc, down);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().message().starts_with("ping of connection failed: "))
        << c.error().message();
    EXPECT_TRUE(lc.hooks.empty()) << "no stop hook after a failed start-up ping";
  }
  {
    // Ping disabled: construction succeeds, commands fail until the server is there.
    Config cfg = down;
    cfg.disable_ping_on_connect = true;
    RecordingLifecycle lc;
    Result<std::shared_ptr<RedisCache>> c = NewRedisCache(lc, cfg);
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ(lc.hooks.size(), 1u);
    EXPECT_FALSE((*c)->Ping(Context()).ok());
  }
  {
    // Against a live server the stop hook closes the client; closing twice is harmless.
    RecordingLifecycle lc;
    Result<std::shared_ptr<RedisCache>> c =
        NewRedisCache(lc, SingleConfig(Env("PORTIX_TEST_REDIS_ADDR")));
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ(lc.hooks.size(), 1u);
    ASSERT_TRUE(lc.hooks[0].on_stop);
    EXPECT_TRUE(lc.hooks[0].on_stop(Context()).ok());
    EXPECT_TRUE((*c)->Close().ok());
    EXPECT_TRUE(Is((*c)->Ping(Context()), kRedisClosed));
  }
}

TEST(RedisSingleTest, StartsWithIdleConnectionsOpen) {
  auto server = RedisProcess::StartServer();
  ASSERT_TRUE(server);
  struct Case {
    int pool_size, idle_conn;
    int want;  // connections open after start-up (the PING's one included)
  };
  const Case cases[] = {{5, 2, 2}, {5, 0, 1}, {2, 4, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pool " << c.pool_size << " idle " << c.idle_conn);
    Config cfg = SingleConfig(server->addr());
    cfg.pool_size = c.pool_size;
    cfg.idle_conn = c.idle_conn;
    RecordingLifecycle lc;
    Result<std::shared_ptr<RedisCache>> client = NewRedisCache(lc, cfg);
    ASSERT_TRUE(client.has_value());
    std::string info = RedisCli(server->addr(), {"INFO", "clients"});
    // redis-cli's own connection counts too.
    EXPECT_NE(info.find("connected_clients:" + std::to_string(c.want + 1)), std::string::npos)
        << info;
    ASSERT_TRUE((*client)->Close().ok());
    for (int i = 0; i < 100; ++i) {  // let the server notice the closed connections
      if (RedisCli(server->addr(), {"INFO", "clients"}).find("connected_clients:1\r") !=
          std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
}

TEST(RedisSingleTest, TimeoutsBoundCommandsAndNeverLeakAStaleReply) {
  const std::string addr = Env("PORTIX_TEST_REDIS_ADDR");
  Config cfg = SingleConfig(addr);
  cfg.pool_size = 1;  // the timed-out connection would be the one reused
  cfg.retries = 0;
  auto c = MustClient(cfg);
  ASSERT_TRUE(c);
  const std::string list = Prefix() + "blpop";
  const std::string key = Prefix() + "after-timeout";
  (void)c->Del(Context(), list);
  ASSERT_TRUE(c->Set(Context(), key, "fresh", 30s).ok());

  // The context's deadline, shorter than `timeout`, ends the blocked command with its error.
  Context short_ctx = Context::Background().WithTimeout(200ms);
  Result<Reply> r = c->Do(short_ctx, {"BLPOP", list, "3"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kContextDeadlineExceeded)) << r.error().message();

  // The blocked BLPOP's late answer must not be read as the answer to the next command.
  RedisCli(addr, {"RPUSH", list, "late"});
  EXPECT_EQ(c->Get(Context(), key).value_or("?"), "fresh");

  // `timeout` bounds a command on a context without deadline.
  cfg.timeout = 200ms;
  auto quick = MustClient(cfg);
  r = quick->Do(Context(), {"BLPOP", list + ":empty", "3"});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(Is(r.error(), kContextDeadlineExceeded));
  EXPECT_NE(r.error().message().find("i/o timeout"), std::string::npos) << r.error().message();

  // A context that has already ended fails at once with its own error.
  auto [cancelled, cancel] = Context::Background().WithCancel();
  cancel();
  EXPECT_TRUE(Is(c->Ping(cancelled), kContextCanceled));
  (void)c->Del(Context(), list);
  (void)c->Del(Context(), key);
}

TEST(RedisSingleTest, SharedByManyThreadsThroughASmallPool) {
  Config cfg = SingleConfig(Env("PORTIX_TEST_REDIS_ADDR"));
  cfg.pool_size = 2;
  auto c = MustClient(cfg);
  ASSERT_TRUE(c);
  const std::string key = Prefix() + "incr";
  (void)c->Del(Context(), key);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!c->Do(Context(), {"INCR", key})) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(c->Get(Context(), key).value_or("?"), "1600");
  (void)c->Del(Context(), key);
}

TEST(RedisSingleTest, ReconnectsAfterTheServerCutConnections) {
  auto server = RedisProcess::StartServer();  // cutting clients of the shared one hurts others
  ASSERT_TRUE(server);
  const std::string addr = server->addr();
  Config cfg = SingleConfig(addr);
  cfg.pool_size = 3;
  auto c = MustClient(cfg);
  ASSERT_TRUE(c);
  // Fill the pool with idle connections, then have the server drop them all.
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] { (void)c->Do(Context(), {"PING"}); });
  }
  for (auto& t : threads) t.join();
  RedisCli(addr, {"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  EXPECT_TRUE(c->Ping(Context()).ok()) << "one retry on a fresh connection after a cut";
  EXPECT_TRUE(c->Ping(Context()).ok());
}

// ---- cluster --------------------------------------------------------------------------------

Config ClusterConfig(const std::string& hosts) {
  Config cfg;
  cfg.host = hosts;
  cfg.timeout = 2s;
  return cfg;
}

TEST(RedisClusterTest, Commands) {
  auto c = MustClient(ClusterConfig(Env("PORTIX_TEST_REDIS_CLUSTER_ADDRS")));
  ASSERT_TRUE(c);
  ExerciseCommands(*c, Prefix() + "cluster:");
}

TEST(RedisClusterTest, ForcedClusterWithOneSeedFindsEveryNode) {
  std::string hosts = Env("PORTIX_TEST_REDIS_CLUSTER_ADDRS");
  Config cfg = ClusterConfig(hosts.substr(0, hosts.find(',')));
  cfg.force_cluster = true;
  auto c = MustClient(cfg);
  ASSERT_TRUE(c);
  // Keys over many slots land on every master; each is read back through its owner.
  Context ctx;
  for (int i = 0; i < 50; ++i) {
    std::string key = Prefix() + "seed:" + std::to_string(i);
    ASSERT_TRUE(c->Set(ctx, key, std::to_string(i), 30s).ok()) << key;
  }
  for (int i = 0; i < 50; ++i) {
    std::string key = Prefix() + "seed:" + std::to_string(i);
    EXPECT_EQ(c->Get(ctx, key).value_or("?"), std::to_string(i));
    (void)c->Del(ctx, key);
  }
}

std::string NodeId(const std::string& addr) { return RedisCli(addr, {"CLUSTER", "MYID"}); }

// The node of `cluster` that owns `slot`, found by asking each one to count its keys... simpler:
// CLUSTER SLOTS through redis-cli is awkward to parse, so probe with CLUSTER COUNTKEYSINSLOT and a
// key we wrote: the owner is the one whose GETKEYSINSLOT lists it.
size_t OwnerOf(RedisCluster& cluster, uint16_t slot, const std::string& key) {
  for (size_t i = 0; i < cluster.size(); ++i) {
    std::string keys =
        RedisCli(cluster.node(i).addr(), {"CLUSTER", "GETKEYSINSLOT", std::to_string(slot), "10"});
    if (keys.find(key) != std::string::npos) return i;
  }
  return cluster.size();
}

TEST(RedisClusterTest, FollowsAskAndMovedWhileASlotMigrates) {
  auto cluster = RedisCluster::Start(3);
  ASSERT_TRUE(cluster);
  auto c = MustClient(ClusterConfig(cluster->HostList()));
  ASSERT_TRUE(c);
  Context ctx;
  const std::string key = "{migrating}old";
  const std::string fresh = "{migrating}new";
  const uint16_t slot = KeySlot(key);
  ASSERT_TRUE(c->Set(ctx, key, "before", 0s).ok());
  size_t src = OwnerOf(*cluster, slot, key);
  ASSERT_LT(src, cluster->size());
  size_t dst = (src + 1) % cluster->size();
  const std::string src_addr = cluster->node(src).addr();
  const std::string dst_addr = cluster->node(dst).addr();
  const std::string s = std::to_string(slot);
  RedisCli(dst_addr, {"CLUSTER", "SETSLOT", s, "IMPORTING", NodeId(src_addr)});
  RedisCli(src_addr, {"CLUSTER", "SETSLOT", s, "MIGRATING", NodeId(dst_addr)});

  // While migrating: a key still on the source is served there; a key the source does not have
  // is answered with ASK and written on the target after ASKING.
  EXPECT_EQ(c->Get(ctx, key).value_or("?"), "before");
  ASSERT_TRUE(c->Set(ctx, fresh, "asked", 0s).ok());
  EXPECT_EQ(RedisCli(dst_addr, {"-c", "GET", fresh}), "asked");
  EXPECT_EQ(c->Get(ctx, fresh).value_or("?"), "asked");

  // Finish the move: the old owner now answers MOVED and the client follows it.
  RedisCli(src_addr, {"MIGRATE", "127.0.0.1", std::to_string(cluster->node(dst).port()), "", "0",
                      "5000", "KEYS", key});
  const std::string dst_id = NodeId(dst_addr);
  for (size_t i = 0; i < cluster->size(); ++i) {
    RedisCli(cluster->node(i).addr(), {"CLUSTER", "SETSLOT", s, "NODE", dst_id});
  }
  EXPECT_EQ(c->Get(ctx, key).value_or("?"), "before");
  ASSERT_TRUE(c->Set(ctx, key, "after", 0s).ok());
  EXPECT_EQ(RedisCli(dst_addr, {"GET", key}), "after");
  EXPECT_EQ(c->Eval(ctx, "return redis.call('GET', KEYS[1])", {key}, {}).value_or(Reply{}).str,
            "after");
}

// ---- sentinel -------------------------------------------------------------------------------

TEST(RedisSentinelTest, Commands) {
  Config cfg;
  cfg.host = Env("PORTIX_TEST_REDIS_SENTINEL_ADDRS");
  cfg.master_name = Env("PORTIX_TEST_REDIS_SENTINEL_MASTER");
  cfg.timeout = 2s;
  auto c = MustClient(cfg);
  ASSERT_TRUE(c);
  ExerciseCommands(*c, Prefix() + "sentinel:");
}

TEST(RedisSentinelTest, UnknownMasterOrNoSentinelFailsStartup) {
  const std::string sentinels = Env("PORTIX_TEST_REDIS_SENTINEL_ADDRS");
  struct Case {
    const char* name;
    std::string host, master;
  };
  const Case cases[] = {
      {"unknown master", sentinels, "no-such-master"},
      {"no sentinel answers", "127.0.0.1:" + std::to_string(test::FreeLoopbackPort()), "m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.host = c.host;
    cfg.master_name = c.master;
    cfg.timeout = 1s;
    RecordingLifecycle lc;
    Result<std::shared_ptr<RedisCache>> client = NewRedisCache(lc, cfg);
    ASSERT_FALSE(client.has_value());
    EXPECT_TRUE(client.error().message().starts_with("ping of connection failed: "));
  }
}

TEST(RedisSentinelTest, FollowsTheNewMasterAfterAFailover) {
  // The old master refuses to be turned into a replica, as if the sentinels could not reach it:
  // it keeps accepting writes, and only the sentinels' announcement moves the client.
  auto master = RedisProcess::StartServer(
      {"--rename-command", "SLAVEOF", "", "--rename-command", "REPLICAOF", ""});
  ASSERT_TRUE(master);
  auto replica =
      RedisProcess::StartServer({"--replicaof", "127.0.0.1", std::to_string(master->port())});
  ASSERT_TRUE(replica);
  // The replica must be in sync before the sentinel may promote it.
  for (int i = 0; i < 250; ++i) {
    if (RedisCli(replica->addr(), {"INFO", "replication"}).find("master_link_status:up") !=
        std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  auto sentinel = RedisProcess::StartSentinel("failover-test", master->addr());
  ASSERT_TRUE(sentinel);
  // Wait until the sentinel has discovered the replica and sees its link to the master up.
  for (int i = 0; i < 500; ++i) {
    std::string replicas = RedisCli(sentinel->addr(), {"SENTINEL", "REPLICAS", "failover-test"});
    if (replicas.find(std::to_string(replica->port())) != std::string::npos &&
        replicas.find("master-link-status\nok") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }

  Config cfg;
  cfg.host = sentinel->addr();
  cfg.master_name = "failover-test";
  cfg.timeout = 2s;
  cfg.retries = 2;
  // Far more writers than connections: most of them wait for a connection of the old master's
  // pool when the client moves to the new master.
  cfg.pool_size = 2;
  auto c = MustClient(cfg);
  ASSERT_TRUE(c);
  Context ctx;
  ASSERT_TRUE(c->Set(ctx, "before", "1", 0s).ok());
  EXPECT_EQ(RedisCli(master->addr(), {"GET", "before"}), "1");
  // Replication is asynchronous and the failover does not wait for it: on a busy machine the
  // replica could be promoted before the key reached it. The key is on the replica first.
  ASSERT_EQ(RedisCli(master->addr(), {"WAIT", "1", "20000"}), "1");

  // The writers' own client retries nothing: a command that waited for the old master's pool
  // reaches the new master without using up a retry.
  Config writers_cfg = cfg;
  writers_cfg.retries = 0;
  auto wc = MustClient(writers_cfg);
  ASSERT_TRUE(wc);
  constexpr int kWriters = 16;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> writes{0};
  std::mutex errors_mu;
  std::vector<std::string> errors;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string key = "writer:" + std::to_string(w);
      for (int i = 0; !stop.load(); ++i) {
        if (Error err = wc->Set(ctx, key, std::to_string(i), 0s)) {
          std::lock_guard lock(errors_mu);
          errors.push_back(std::string(err.message()));
        }
        ++writes;
      }
    });
  }
  struct JoinWriters {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~JoinWriters() {
      stop = true;
      for (std::thread& t : threads) t.join();
    }
  } join_writers{stop, writers};

  ASSERT_EQ(RedisCli(sentinel->addr(), {"SENTINEL", "FAILOVER", "failover-test"}), "OK");
  bool promoted = false;
  for (int i = 0; i < 750 && !promoted; ++i) {
    std::string named =
        RedisCli(sentinel->addr(), {"SENTINEL", "GET-MASTER-ADDR-BY-NAME", "failover-test"});
    promoted = named.find(std::to_string(replica->port())) != std::string::npos &&
               RedisCli(replica->addr(), {"ROLE"}).starts_with("master");
    if (!promoted) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(promoted) << "the sentinel did not promote the replica";

  // The client moves to the new master once the sentinel announces the switch.
  bool followed = false;
  for (int i = 0; i < 500 && !followed; ++i) {
    Error err = c->Set(ctx, "after", std::to_string(i), 0s);
    ASSERT_TRUE(err.ok()) << err.message();
    followed = RedisCli(replica->addr(), {"GET", "after"}) == std::to_string(i);
    if (!followed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(followed) << "writes still go to the old master";
  EXPECT_EQ(c->Get(ctx, "before").value_or("?"), "1");

  // The writers' client moved too: their keys change on the new master.
  bool writers_followed = false;
  for (int i = 0; i < 500 && !writers_followed; ++i) {
    const std::string before = RedisCli(replica->addr(), {"GET", "writer:0"});
    std::this_thread::sleep_for(20ms);
    writers_followed = RedisCli(replica->addr(), {"GET", "writer:0"}) != before;
  }
  EXPECT_TRUE(writers_followed) << "the writers still write to the old master";
  // Let the writers run on the new master for a moment, then stop them. Commands queued for the
  // replaced pool went to the new master instead of failing.
  const int64_t seen = writes.load();
  for (int i = 0; i < 250 && writes.load() < seen + 10 * kWriters; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  for (std::thread& t : writers) t.join();
  writers.clear();
  EXPECT_GT(writes.load(), seen) << "the writers kept writing after the switch";
  EXPECT_THAT(errors, ::testing::IsEmpty());
}

}  // namespace
}  // namespace portix::cache
