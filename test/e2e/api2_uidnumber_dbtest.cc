// The uid-number route of the service binary under its three strategies, against the test
// MariaDB and Redis: hash numbers for known keys, self-incrementing numbers that stay unique
// across concurrent requests and two instances, a request whose client leaves before the answer,
// the remote strategy against a second instance, a peer that answers a failed status with an
// endless body, and a Redis outage.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e/api2_support.h"
#include "test/support/loopback_client.h"
#include "test/support/loopback_peers.h"
#include "test/support/threads.h"

namespace portix::e2e::api2 {
namespace {

const nlohmann::json kNull = nullptr;

// A self-increment allocation for key `id`, which is also its request id, on the wire.
std::string AllocationRequest(std::string_view id) {
  const std::string body = fmt::format(R"({{"keys": ["{}"]}})", id);
  return fmt::format(
      "POST {}/calculate/uidnumber HTTP/1.1\r\nHost: x\r\nX-Request-Id: {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      kPrefix, id, body.size(), body);
}

class UidNumberRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<Store>("portix_e2e_api2_uid");
    ASSERT_TRUE(store_->ok());
    ASSERT_TRUE(store_->Reset().ok());
  }

  InstanceOptions Options(int uid_type) const {
    return InstanceOptions{
        .database = store_->name(),
        .redis_addr = test::RequireEnv("PORTIX_TEST_REDIS_ADDR"),
        .uid_type = uid_type,
        .lock_prefix = fmt::format("api2-uid-{}:", getpid()),
    };
  }

  static Answer Calc(const Instance& in, const nlohmann::json& body) {
    return Call("POST", in.Url("/calculate/uidnumber"), body.dump());
  }
  static nlohmann::json Results(const std::map<std::string, std::string>& m) {
    return nlohmann::json{{"code", 0}, {"message", "Success"}, {"data", {{"results", m}}}};
  }

  std::unique_ptr<Store> store_;
};

TEST_F(UidNumberRouteTest, HashStrategyGivesKnownNumbers) {
  Instance in(Options(2));
  ASSERT_NO_FATAL_FAILURE(in.Start());
  struct Case {
    std::string name;
    nlohmann::json request;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"the settings' range when offset and max are 0",
       {{"offset", 0}, {"max", 0}, {"keys", {"alice", "abc", ""}}},
       {{"alice", "119673831"}, {"abc", "440920331"}, {"", "18652613"}}},
      {"only the low 32 bits of offset count",
       {{"offset", 4294967296LL}, {"keys", {"alice"}}},
       {{"alice", "119673831"}}},
      {"a small range",
       {{"offset", 5}, {"max", 10}, {"keys", {"a", "d"}}},
       {{"a", "7"}, {"d", "9"}}},
      {"a further fold", {{"offset", 10}, {"max", 12}, {"keys", {"c", "c"}}}, {{"c", "11"}}},
      // No counter row is involved here, so its key is a key like any other.
      {"the self-increment counter row's key", {{"keys", {"0"}}}, {{"0", "890022063"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Calc(in, c.request);
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body, Results(c.want)) << a.raw;
  }
  // Nothing is stored by the hash strategy.
  EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM uid_number_recorder"), 1);
}

TEST_F(UidNumberRouteTest, HashStrategyRefusesBadRangesWithoutHarm) {
  Instance in(Options(2));
  ASSERT_NO_FATAL_FAILURE(in.Start());
  struct Case {
    std::string name;
    nlohmann::json request;
    int64_t code;
    std::string message;
  };
  const Case cases[] = {
      {"max -1 is 4294967295", {{"max", -1}, {"keys", {"alice"}}}, 300048, "bad parameter"},
      {"no number above the offset",
       {{"offset", 10}, {"max", 12}, {"keys", {"c", "b"}}},
       300001,
       "server internal error"},
      {"max equal to offset",
       {{"offset", 100}, {"max", 100}, {"keys", {"alice"}}},
       300001,
       "server internal error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Calc(in, c.request);
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body, (nlohmann::json{{"code", c.code}, {"message", c.message}, {"data", kNull}}))
        << a.raw;
  }
  // The instance still serves.
  Answer a = Calc(in, {{"keys", {"alice"}}});
  EXPECT_EQ(a.body, Results({{"alice", "119673831"}})) << a.raw;
}

TEST_F(UidNumberRouteTest, SelfIncrementIsStableForAKeyAndUniqueAcrossInstances) {
  Instance one(Options(0));
  ASSERT_NO_FATAL_FAILURE(one.Start());
  Instance two(Options(0));
  ASSERT_NO_FATAL_FAILURE(two.Start());

  Answer a = Calc(one, {{"keys", {"first", "second"}}});
  EXPECT_EQ(a.body, Results({{"first", "200000"}, {"second", "200001"}})) << a.raw;
  // A served key keeps its number, on either instance.
  a = Calc(two, {{"keys", {"first"}}});
  EXPECT_EQ(a.body, Results({{"first", "200000"}})) << a.raw;
  EXPECT_EQ(store_->Text("SELECT next_uid_number FROM uid_number_recorder WHERE uid = '0'"),
            "200002");

  // 32 concurrent requests split over both instances, each for a new key and a shared one.
  constexpr int kRequests = 32;
  std::vector<Answer> answers(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      answers[i] = Calc(i % 2 == 0 ? one : two, {{"keys", {fmt::format("k{}", i), "shared"}}});
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> numbers;
  std::set<std::string> shared;
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    const Answer& r = answers[i];
    ASSERT_EQ(r.body["code"], 0) << r.raw;
    numbers.insert(r.body["data"]["results"][fmt::format("k{}", i)].get<std::string>());
    shared.insert(r.body["data"]["results"]["shared"].get<std::string>());
  }
  ASSERT_EQ(shared.size(), 1u);
  numbers.insert(*shared.begin());
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kRequests + 1));
  for (const std::string& n : numbers) {
    const int64_t v = std::stoll(n);
    EXPECT_GE(v, 200002);
    EXPECT_LT(v, 200002 + kRequests + 1);
  }
  EXPECT_EQ(store_->Text("SELECT next_uid_number FROM uid_number_recorder WHERE uid = '0'"),
            std::to_string(200002 + kRequests + 1));
  EXPECT_EQ(
      store_->Int("SELECT COUNT(DISTINCT uid_number) FROM uid_number_recorder WHERE uid <> '0'"),
      kRequests + 3);
}

TEST_F(UidNumberRouteTest, SelfIncrementKeysAreComparedExactly) {
  Instance one(Options(0));
  ASSERT_NO_FATAL_FAILURE(one.Start());
  const std::vector<std::string> keys = {"Key", "key", "KEY", "key "};
  Answer a = Calc(one, {{"keys", keys}});
  ASSERT_EQ(a.body["code"], 0) << a.raw;
  std::set<std::string> numbers;
  for (const std::string& k : keys) {
    SCOPED_TRACE("key \"" + k + "\"");
    ASSERT_TRUE(a.body["data"]["results"].contains(k)) << a.raw;
    const std::string n = a.body["data"]["results"][k].get<std::string>();
    numbers.insert(n);
    // Each key keeps its own number.
    Answer again = Calc(one, {{"keys", {k}}});
    EXPECT_EQ(again.body, Results({{k, n}})) << again.raw;
  }
  EXPECT_EQ(numbers.size(), keys.size()) << a.raw;
  EXPECT_EQ(store_->Text("SELECT next_uid_number FROM uid_number_recorder WHERE uid = '0'"),
            std::to_string(200000 + keys.size()));
}

TEST_F(UidNumberRouteTest, TheCounterRowsKeyIsRefusedUnderSelfIncrement) {
  Instance in(Options(0));
  ASSERT_NO_FATAL_FAILURE(in.Start());
  // "0" is the counter row's key (application.user.get_nextuidnumber_index): neither its
  // number nor a new allocation is answered.
  Answer a = Calc(in, {{"keys", {"0"}}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body,
            (nlohmann::json{{"code", 300048}, {"message", "bad parameter"}, {"data", kNull}}))
      << a.raw;
  EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM uid_number_recorder"), 1);
  EXPECT_EQ(
      store_->Text("SELECT CONCAT(uid_number, '/', next_uid_number) FROM uid_number_recorder"),
      "0/200000");
  // The counter was not touched: the next key gets the first number.
  a = Calc(in, {{"keys", {"next"}}});
  EXPECT_EQ(a.body, Results({{"next", "200000"}})) << a.raw;
}

TEST_F(UidNumberRouteTest, SelfIncrementFailsWithoutCounterRowAndWritesNothing) {
  store_->Exec("DELETE FROM uid_number_recorder");
  Instance in(Options(0));
  ASSERT_NO_FATAL_FAILURE(in.Start());
  Answer a = Calc(in, {{"keys", {"nobody"}}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_NE(a.body["code"], 0) << a.raw;
  EXPECT_EQ(a.body["data"], kNull) << a.raw;
  EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM uid_number_recorder"), 0);
}

TEST_F(UidNumberRouteTest, RemoteStrategyAsksThePeerAndFailsWhenItIsDown) {
  auto peer = std::make_unique<Instance>(Options(2));
  ASSERT_NO_FATAL_FAILURE(peer->Start());
  InstanceOptions o = Options(1);
  o.sdk_address = peer->Base();
  Instance in(o);
  ASSERT_NO_FATAL_FAILURE(in.Start());

  // The peer computes with its own settings: offset and max are not sent.
  Answer a = Calc(in, {{"offset", 5}, {"max", 10}, {"keys", {"alice", "abc"}}});
  EXPECT_EQ(a.body, Results({{"alice", "119673831"}, {"abc", "440920331"}})) << a.raw;

  peer.reset();
  a = Calc(in, {{"keys", {"alice"}}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body, (nlohmann::json{
                        {"code", 300001}, {"message", "server internal error"}, {"data", kNull}}))
      << a.raw;
}

TEST_F(UidNumberRouteTest, RemoteStrategyFailsAtOnceWhenThePeerAnswersAFailedStatus) {
  // The peer answers 500 and then streams a body that never ends.
  test::EndlessAnswerPeer peer(500);
  InstanceOptions o = Options(1);
  o.sdk_address = peer.Address();
  o.request_timeout = "3s";  // the route's own time-out, which the answer must not wait for
  Instance in(o);
  ASSERT_NO_FATAL_FAILURE(in.Start());

  const auto start = std::chrono::steady_clock::now();
  Answer a = Calc(in, {{"keys", {"alice"}}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(peer.Answered(), 1) << in.process().Stdout();
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body, (nlohmann::json{
                        {"code", 300001}, {"message", "server internal error"}, {"data", kNull}}))
      << a.raw;
  EXPECT_LT(took, 1s) << "the failed status ends the call; its body is not read";
}

TEST_F(UidNumberRouteTest, ARequestFollowedByAnotherWhileBothWaitIsTimedFromItsOwnArrival) {
  // `timeout: 2s`. On one connection an allocation waits for the counter row, which stays locked
  // until 2.5 s after the second was sent; the second, in a packet of its own, waits unread behind
  // it, and 1 s later a third, in a packet of its own, waits with it. The second's time runs from
  // its own arrival, not the third's: it is answered 503 (after its time, never before) and
  // allocates nothing, though the row is free before the third's time has run out.
  using Clock = std::chrono::steady_clock;
  InstanceOptions o = Options(0);
  o.request_timeout = "2s";
  Instance in(o);
  ASSERT_NO_FATAL_FAILURE(in.Start());
  Result<std::shared_ptr<db::Tx>> counter = store_->handle()->BeginTxx(Context());
  ASSERT_TRUE(counter) << counter.error().message();
  int64_t next = 0;
  db::Dest into[] = {&next};
  ASSERT_TRUE((*counter)
                  ->QueryRowxContext(Context(),
                                     "SELECT next_uid_number FROM uid_number_recorder "
                                     "WHERE uid = '0' FOR UPDATE")
                  .Scan(into)
                  .ok());
  const auto allocate = AllocationRequest;
  test::LoopbackClient conn(in.port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.Send(allocate("first")));
  int64_t waiting = 0;
  for (int i = 0; i < 500 && (waiting = test::RunningStatements(*store_->handle(), store_->name(),
                                                                "uid_number_recorder")) <= 0;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(waiting, 1) << "the first allocation does not wait for the counter row";
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(conn.Send(allocate("second")));
  std::this_thread::sleep_until(sent + 1s);
  ASSERT_TRUE(conn.Send(allocate("third")));
  std::jthread unlock([&] {
    std::this_thread::sleep_until(sent + 2500ms);
    EXPECT_TRUE((*counter)->Rollback().ok());
  });
  Clock::duration took{};
  for (const std::string_view id : {"first", "second", "third"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(conn.ReadUntil("\r\n\r\n", 10s)) << conn.got();
    if (id == "second") took = Clock::now() - sent;
    // The third may be answered either way: its time runs out 0.5 s after the row is free.
    if (id != "third") {
      EXPECT_TRUE(conn.got().starts_with("HTTP/1.1 503 ")) << conn.got();
    }
    ASSERT_TRUE(conn.ReadAnswer(10s).has_value()) << conn.got();
  }
  EXPECT_TRUE(took >= 2s) << "answered " << (2s - took) / 1ms << " ms before its time";
  unlock.join();
  // Its access line counts the same time, from its arrival.
  ASSERT_TRUE(in.process().WaitForStdout("\"id\":\"third\"", 10s));
  std::istringstream out(in.process().Stdout());
  int lines = 0;
  for (std::string line; std::getline(out, line);) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("id", "") != "second" || !j.contains("latency")) continue;
    ++lines;
    EXPECT_EQ(j["status"], 503) << line;
    EXPECT_GE(j["latency"].get<int64_t>(), 2'000'000'000) << line;
    EXPECT_LE(j["latency"].get<int64_t>(), took / 1ns) << line;
  }
  EXPECT_EQ(lines, 1) << in.process().Stdout();
  // Once the instance has stopped, and every handler of it ended, the second has allocated
  // nothing.
  in.Stop();
  EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM uid_number_recorder WHERE uid = 'second'"), 0);
}

TEST_F(UidNumberRouteTest, EveryRequestWaitingBehindAHeldOneIsTimedFromItsOwnArrival) {
  // `timeout: 2s`. On one connection an allocation waits for the counter row, which stays locked;
  // six more follow it 0.25 s apart, each in a packet of its own, and wait unread behind it. The
  // row is freed 3.15 s after the first of them was sent: the time of each but the last has run
  // out by then, counted from its own first bytes. Each of those is answered 503 no sooner than
  // 2 s after it was sent, its access line counts the same time, and it allocates nothing (no
  // handler of it goes on after its 503). The last one's time runs out 0.1 s after the row is
  // free: it may rightly be answered either way (as may one that a busy machine sent late).
  using Clock = std::chrono::steady_clock;
  constexpr int kWaiting = 6;
  constexpr auto kApart = 250ms;
  constexpr auto kFreedAfter = 3150ms;
  constexpr auto kEndingTheWait = 50ms;
  InstanceOptions o = Options(0);
  o.request_timeout = "2s";
  Instance in(o);
  ASSERT_NO_FATAL_FAILURE(in.Start());
  Result<std::shared_ptr<db::Tx>> counter = store_->handle()->BeginTxx(Context());
  ASSERT_TRUE(counter) << counter.error().message();
  int64_t next = 0;
  db::Dest into[] = {&next};
  ASSERT_TRUE((*counter)
                  ->QueryRowxContext(Context(),
                                     "SELECT next_uid_number FROM uid_number_recorder "
                                     "WHERE uid = '0' FOR UPDATE")
                  .Scan(into)
                  .ok());
  test::LoopbackClient conn(in.port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.SendEachAtOnce());
  ASSERT_TRUE(conn.Send(AllocationRequest("held")));
  int64_t waiting = 0;
  for (int i = 0; i < 500 && (waiting = test::RunningStatements(*store_->handle(), store_->name(),
                                                                "uid_number_recorder")) <= 0;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(waiting, 1) << "the first allocation does not wait for the counter row";
  const auto id = [](int k) { return fmt::format("waiting-{}", k); };
  // Each is sent once the service has looked at the one before: every serving thread waits (for
  // the database, or for work), one of them (a free one, or the first time one added for it)
  // having taken it, so they arrive apart however busy the machine is.
  std::vector<Clock::time_point> sent(kWaiting + 1);
  for (int k = 1; k <= kWaiting; ++k) {
    if (k > 1) std::this_thread::sleep_until(sent[1] + (k - 1) * kApart);
    const std::map<pid_t, long> before = test::NamedThreadSleeps(in.process().pid(), "http-serve");
    sent[k] = Clock::now();
    ASSERT_TRUE(conn.Send(AllocationRequest(id(k))));
    ASSERT_TRUE(test::WaitUntilNamedThreadsBlock(in.process().pid(), "http-serve", before))
        << "the service did not look at " << id(k);
  }
  Clock::time_point freed;
  std::jthread unlock([&] {
    std::this_thread::sleep_until(sent[1] + kFreedAfter);
    freed = Clock::now();
    EXPECT_TRUE((*counter)->Rollback().ok());
  });
  ASSERT_TRUE(conn.ReadUntil("\r\n\r\n", 10s)) << conn.got();
  EXPECT_TRUE(conn.got().starts_with("HTTP/1.1 503 ")) << conn.got();
  ASSERT_TRUE(conn.ReadAnswer(10s).has_value()) << conn.got();
  std::vector<Clock::duration> took(kWaiting + 1);
  std::vector<bool> refused(kWaiting + 1);
  std::vector<std::string> answers(kWaiting + 1);
  for (int k = 1; k <= kWaiting; ++k) {
    SCOPED_TRACE(id(k));
    ASSERT_TRUE(conn.ReadUntil("\r\n\r\n", 10s)) << conn.got();
    took[k] = Clock::now() - sent[k];
    refused[k] = conn.got().starts_with("HTTP/1.1 503 ");
    EXPECT_TRUE(refused[k] || conn.got().starts_with("HTTP/1.1 200 ")) << conn.got();
    if (refused[k]) {
      EXPECT_TRUE(took[k] >= 2s) << "answered " << (2s - took[k]) / 1ms << " ms before its time";
    }
    answers[k] = conn.got();
    ASSERT_TRUE(conn.ReadAnswer(10s).has_value()) << conn.got();
  }
  unlock.join();
  // Which of them had their time run out (counted from their own first bytes) before the row was
  // free, with a margin for ending the statement that waits for it: as sent, all but the last.
  std::vector<bool> ran_out(kWaiting + 1);
  for (int k = 1; k <= kWaiting; ++k) {
    SCOPED_TRACE(id(k));
    ran_out[k] = sent[k] + 2s + kEndingTheWait <= freed;
    if (ran_out[k]) {
      EXPECT_TRUE(refused[k]) << "its time had run out before the row was free: " << answers[k];
    }
  }
  // The access lines count the same time, from each request's own arrival.
  ASSERT_TRUE(in.process().WaitForStdout(fmt::format("\"id\":\"{}\"", id(kWaiting)), 10s));
  std::map<std::string, nlohmann::json> lines;
  std::istringstream out(in.process().Stdout());
  for (std::string line; std::getline(out, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("latency") && j.contains("id") && j["id"].is_string()) {
      const std::string key = j["id"].get<std::string>();
      lines[key] = std::move(j);
    }
  }
  for (int k = 1; k <= kWaiting; ++k) {
    SCOPED_TRACE(id(k));
    ASSERT_TRUE(lines.contains(id(k))) << in.process().Stdout();
    const nlohmann::json& line = lines[id(k)];
    EXPECT_EQ(line["status"], refused[k] ? 503 : 200) << line;
    EXPECT_LE(line["latency"].get<int64_t>(), took[k] / 1ns) << "timed from before it was sent";
    if (refused[k]) {
      EXPECT_GE(line["latency"].get<int64_t>(), 2'000'000'000) << line;
    }
  }
  // Once the instance has stopped, and every handler of it ended, no request answered 503 has
  // allocated.
  in.Stop();
  EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM uid_number_recorder WHERE uid = 'held'"), 0);
  for (int k = 1; k <= kWaiting; ++k) {
    SCOPED_TRACE(id(k));
    if (refused[k] && ran_out[k]) {
      EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM uid_number_recorder WHERE uid = ?", {id(k)}), 0)
          << "a handler went on after its 503";
    }
  }
}

TEST_F(UidNumberRouteTest, SelfIncrementStopsAllocatingWhenTheClientLeaves) {
  Instance in(Options(0));
  ASSERT_NO_FATAL_FAILURE(in.Start());
  // Far more new keys than can be served before the client gives up.
  constexpr int kKeys = 20000;
  nlohmann::json keys = nlohmann::json::array();
  for (int i = 0; i < kKeys; ++i) keys.push_back(fmt::format("left-{}", i));
  const std::string body = nlohmann::json{{"keys", keys}}.dump();
  const auto allocated = [&] {
    return store_->Int("SELECT COUNT(*) FROM uid_number_recorder WHERE uid <> '0'");
  };

  // The client closes its connection, with no answer, once the first records are written: on a
  // busy machine the service may take any time to get there, so the client waits for it rather
  // than for a fixed time.
  {
    test::LoopbackClient client(in.port());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(
        fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Content-Type: application/json\r\n"
                    "Content-Length: {}\r\n\r\n{}",
                    fmt::format("{}/calculate/uidnumber", kPrefix), body.size(), body)));
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (allocated() == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the request allocated nothing in 60 s";
      std::this_thread::sleep_for(10ms);
    }
  }

  // The service notices the closed connection and ends the request at its next key: the number
  // of records settles at once (given a few seconds on a busy machine) and then stays put.
  int64_t settled = allocated();
  for (int looks = 1;; ++looks) {
    std::this_thread::sleep_for(100ms);
    const int64_t now = allocated();
    if (now == settled) break;
    settled = now;
    ASSERT_LT(looks, 50) << "allocations went on for 5 s after the client left, " << settled
                         << " so far";
  }
  std::this_thread::sleep_for(1s);
  const int64_t later = allocated();
  EXPECT_GT(settled, 0) << "the request allocated nothing before its client left";
  EXPECT_EQ(later, settled) << "allocations went on after the client left";
  EXPECT_LT(later, kKeys / 2);

  // Every allocation that was made is whole (record and counter), and the lock was let go: the
  // next key gets the next number at once.
  EXPECT_EQ(store_->Text("SELECT next_uid_number FROM uid_number_recorder WHERE uid = '0'"),
            std::to_string(200000 + later));
  Answer a = Calc(in, {{"keys", {"after"}}});
  EXPECT_EQ(a.body, Results({{"after", std::to_string(200000 + later)}})) << a.raw;
}

// A redis-server of this test's own on a fixed port, so it can be stopped and started again.
class OwnRedis {
 public:
  OwnRedis() : port_(test::FreeLoopbackPort()) {}
  ~OwnRedis() { Stop(); }
  void Start() {
    test::ProcessOptions o;
    o.path = "/usr/bin/redis-server";
    o.args = {"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save",
              "",       "--appendonly",        "no",     "--dir",     dir_.path().string()};
    Result<std::unique_ptr<test::Process>> p = test::Process::Start(o);
    ASSERT_TRUE(p) << p.error().message();
    proc_ = std::move(*p);
    ASSERT_TRUE(proc_->WaitForStdout("Ready to accept connections", 10s)) << proc_->Stdout();
  }
  void Stop() {
    if (proc_ == nullptr) return;
    (void)proc_->Signal(SIGKILL);
    proc_->Wait(5s);
    proc_.reset();
  }
  std::string addr() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  int port_;
  WorkDir dir_;
  std::unique_ptr<test::Process> proc_;
};

TEST_F(UidNumberRouteTest, SelfIncrementAnswersAnErrorWhileRedisIsDownAndRecovers) {
  OwnRedis redis;
  ASSERT_NO_FATAL_FAILURE(redis.Start());
  InstanceOptions o = Options(0);
  o.redis_addr = redis.addr();
  o.request_timeout = "2s";
  Instance in(o);
  ASSERT_NO_FATAL_FAILURE(in.Start());

  Answer a = Calc(in, {{"keys", {"before"}}});
  EXPECT_EQ(a.body, Results({{"before", "200000"}})) << a.raw;

  redis.Stop();
  a = Calc(in, {{"keys", {"during"}}});
  // The lock cannot be taken: the request ends with an error, never with a number.
  EXPECT_TRUE(a.status != 200 || a.body["code"] != 0) << a.raw;
  EXPECT_EQ(store_->Int("SELECT COUNT(*) FROM uid_number_recorder WHERE uid = 'during'"), 0);

  ASSERT_NO_FATAL_FAILURE(redis.Start());
  Answer back;
  for (int i = 0; i < 50; ++i) {
    back = Calc(in, {{"keys", {"after"}}});
    if (back.status == 200 && back.body["code"] == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(back.body, Results({{"after", "200001"}})) << back.raw;
}

// Run as a user whom the limit on processes binds (a user of its own, so that no other process
// counts), with that limit at the threads the service has once it serves (counted in a first run
// without the limit; an idle thread that ended meanwhile may leave one to spare): the first
// request that runs statements and takes a lock needs no further thread to watch them, and is
// answered.
TEST_F(UidNumberRouteTest, AnsweredAtItsUsersThreadLimit) {
  const uid_t user = static_cast<uid_t>(60000 + 2 * (::getpid() % 2500));
  int threads = 0;
  {
    InstanceOptions o = Options(0);
    o.run_as = user;
    Instance counted(o);
    ASSERT_NO_FATAL_FAILURE(counted.Start());
    threads = test::ThreadsOf(counted.process().pid());
  }
  ASSERT_GT(threads, 0);
  InstanceOptions o = Options(0);
  o.run_as = user + 1;  // none of the first run's threads is counted
  o.nproc_limit = threads;
  Instance in(o);
  ASSERT_NO_FATAL_FAILURE(in.Start());
  Answer a = Calc(in, {{"keys", {"at-the-limit"}}});
  EXPECT_EQ(a.status, 200) << a.raw << "\n" << in.process().Stdout() << in.process().Stderr();
  EXPECT_EQ(a.body["code"], 0) << a.raw;
}
}  // namespace
}  // namespace portix::e2e::api2
